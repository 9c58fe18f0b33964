// Catalogue requests, and the download-page address built from the local collection.

#include "api/catalogue_commands.hpp"

#include <fmt/format.h>

#include "api/api_request.hpp"
#include "api/api_url.hpp"
#include "store/database.hpp"
#include "store/preferences.hpp"
#include "store/statement.hpp"

namespace vm {

// The user id goes out twice, once as `u` here and again as `user` among the session pairs, so the
// query reads u, vl, user in that order.
Result<nlohmann::json> api_get_libs(const ApiState& api, ApiAuth auth) {
  const auto url = api_url(api.base_url, "libs.php", {{"u", std::to_string(auth.user_id)}});
  if (!url) return Error{url.error()};
  return api_get_json(api, add_auth_pairs(*url, auth));
}

Result<nlohmann::json> api_get_update_files(const ApiState& api, ApiAuth auth, int64_t prod_num) {
  // The query reads p, f, vl, user, and the reply is parsed as one JSON value of whatever kind.
  const auto url = api_url(api.base_url, "update.php", {{"p", std::to_string(prod_num)}, {"f", "json"}});
  if (!url) return Error{url.error()};
  return api_get_json(api, add_auth_pairs(*url, auth));
}

Result<nlohmann::json> api_get_download_files(const ApiState& api, ApiAuth auth, std::string download_code,
                                              std::optional<std::string> preferred_server) {
  // The four pairs go out in this order, `s` included even when it is empty, and the session pairs
  // follow them.
  const auto url = api_url(api.base_url, "service.php",
                           {{"d", std::move(download_code)},
                            {"f", "json"},
                            {"renew", "1"},
                            {"s", std::move(preferred_server).value_or("")}});
  if (!url) return Error{url.error()};
  return api_get_json(api, add_auth_pairs(*url, auth));
}

Result<std::string> api_direct_download_link(const DbState& db, const ApiState& api, int64_t prod_num) {
  auto connection = open_database(db.db_path);
  if (!connection) return std::move(connection).take_error();
  // query_first answers an optional row holding an optional column, so `***code` below peels off
  // the result, then the row, then the column.
  auto code = query_first<std::optional<std::string>>(
      connection->get(), "SELECT download_code FROM libraries WHERE prod_num = ? LIMIT 1", {prod_num},
      [](sqlite3_stmt* row) { return column_optional_text(row, 0); });
  if (!code) return std::move(code).take_error();
  // A missing row and a row whose download_code is NULL fail the same way, while an empty code
  // passes through.
  if (!*code || !**code) return fail("no library {} in the collection", prod_num);
  connection.value().reset();  // the preferences open their own connection

  auto preferences = load_preferences(db);
  if (!preferences) return std::move(preferences).take_error();
  // With prod_num 42 and server reg-eu-ireland this gives site_root followed by
  // dlg/cart/downloadvm.php?d=<code>&s=reg-eu-ireland&p=42; the code and the server are
  // form-urlencoded, and the number needs no escaping.
  return fmt::format("{}dlg/cart/downloadvm.php?d={}&s={}&p={}", api.site_root, form_urlencode(***code),
                     form_urlencode(preferences->download_server), prod_num);
}

}  // namespace vm
