// The replies of the maker's API endpoints and pages, computed from the catalogue.
// Reply objects keep their keys in the order the real service uses, so tests read them as sent.
#include "api_replies.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

namespace vm::demo {
namespace {

using ojson = nlohmann::ordered_json;

// Builds the replies of a demo service's API endpoints and pages from a loaded Catalogue and the
// request's query pairs. api_reply sends login.php and cover.php straight to their handlers. The
// other endpoints first pass refuse_session, which needs the `vl` secret and the `user` id of one
// account; the handler then filters libraries, files and updates by what that account owns. File
// entries merge the data file's own fields with sizes, digests and a percent-encoded download
// address. The two HTML pages need no session and escape every catalogue text they insert.
std::string param(const QueryPairs& query, const char* key) {
  // With a repeated key the multimap's find may return any of the matching pairs; a missing key
  // gives an empty string, the same as an empty value.
  const auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

std::optional<std::int64_t> integer_param(const QueryPairs& query, const char* key) {
  const auto text = param(query, key);
  std::int64_t value = 0;
  // Returns none for an empty text, a non-number, trailing characters ("12x" stops at 'x') or a
  // value outside the 64-bit range; a leading minus is accepted ("-3" gives -3).
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string text_of(const ojson& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Every JSON reply is status 200, refusals included; the error is reported only in the body.
Reply json_reply(const ojson& value) { return Reply{200, value.dump(), "application/json"}; }

// Replaces &, <, > and " with their entities and copies every other byte unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

ojson userinfo(const Account* account) {
  // The same keys in the same order whether or not there is an account, with zeros and empty
  // strings standing in; points are copied as whatever JSON the data file gave.
  ojson info;
  info["user_id"] = account ? account->user_id : 0;
  info["firstname"] = account ? account->firstname : "";
  info["secret"] = account ? account->secret : "";
  info["authy_id"] = account ? account->authy_id : "";
  info["phone"] = account ? account->phone : "";
  info["points"] = account ? account->points : ojson(0);
  return info;
}

Reply login(const Catalogue& catalogue, const QueryPairs& query) {
  const auto* account = catalogue.find_login(param(query, "u"));
  // A wrong password clears the account, so an unknown user and a bad password produce the same
  // reply.
  if (account && account->password != param(query, "p")) account = nullptr;
  ojson result;
  result["loggedin"] = account != nullptr;
  result["error"] = account ? "" : "Invalid username or password.";
  result["perform2fa"] = account != nullptr && account->needs_second_step();
  result["userinfo"] = userinfo(account);
  return json_reply(ojson{{"result", result}});
}

Reply verify_code(const Account& account, const QueryPairs& query) {
  // An account without a second step never verifies, whatever codes are sent.
  const bool verified = account.needs_second_step() && param(query, "ai") == account.authy_id &&
                        param(query, "otp") == account.otp;
  ojson result;
  result["verified"] = verified;
  result["error"] = verified ? "" : "The code you entered is not valid.";
  return json_reply(ojson{{"result", result}});
}

Reply resend_code(const Account& account, const QueryPairs& query) {
  // Nothing is actually sent; the reply reports success only when the account has a second step
  // and the authenticator id matches.
  const bool sent = account.needs_second_step() && param(query, "ai") == account.authy_id;
  ojson result;
  result["sent"] = sent;
  result["error"] = sent ? "" : "No authenticator is registered for this account.";
  return json_reply(ojson{{"result", result}});
}

Reply libs(const Catalogue& catalogue, const Account& account) {
  ojson list = ojson::array();
  for (const auto& library : catalogue.libraries) {
    // Library records go out as the data file gave them, minus the keys the service keeps to
    // itself.
    if (account.owns(library.prod_num)) list.push_back(library.record);
  }
  return json_reply(ojson{{"libs", list}});
}

// The FileInput keys first, in their order, then whatever else the data file gives.
ojson file_record(const CatalogueFile& file, const Library& library, const std::string& site_root,
                  std::string_view region) {
  // Of these keys, file_title, first_file and type have no computed value, so they appear only
  // when the data file gives them.
  static constexpr const char* kOrder[] = {"file_id",      "file_title",   "filesize",
                                           "download_url", "md5_checksum", "sha256_checksum",
                                           "first_file",   "product_id",   "type"};
  ojson computed;
  computed["file_id"] = file.name;
  computed["filesize"] = file.digest.size;
  computed["download_url"] = download_url(site_root, region, file.name);
  computed["md5_checksum"] = file.digest.md5;
  computed["sha256_checksum"] = file.digest.sha256;
  computed["product_id"] = library.prod_num;
  ojson record;
  // A data-file value wins over a computed one, so an entry with its own "file_id" keeps it
  // instead of its name.
  for (const char* key : kOrder) {
    if (file.record.contains(key)) {
      record[key] = file.record[key];
    } else if (computed.contains(key)) {
      record[key] = computed[key];
    }
  }
  // Keys outside kOrder follow, in data-file order; for example, {"extra":1,"type":"x"} puts type
  // among the fixed keys and extra after them.
  for (const auto& [key, value] : file.record.items()) {
    if (!record.contains(key)) record[key] = value;
  }
  return record;
}

std::string region_of(const QueryPairs& query) {
  const auto region = param(query, "s");
  // An empty `s` falls back to the default region, the same as a missing one.
  return region.empty() ? std::string(kDefaultRegion) : region;
}

Reply file_locations(const Catalogue& catalogue, const std::string& site_root, const Account& account,
                     const QueryPairs& query) {
  const auto* library = catalogue.find_by_download_code(param(query, "d"));
  ojson list = ojson::array();
  // An unknown download code and a library the account does not own produce the same reply: an
  // empty list with an error.
  if (!library || !account.owns(library->prod_num)) {
    return json_reply(ojson{{"file_locations", list}, {"error", "No files for this download code."}});
  }
  for (const auto& file : library->files)
    list.push_back(file_record(file, *library, site_root, region_of(query)));
  return json_reply(ojson{{"file_locations", list}});
}

Reply updates(const Catalogue& catalogue, const std::string& site_root, const Account& account,
              const QueryPairs& query) {
  ojson list = ojson::array();
  // A missing or non-integer `p`, an unknown library and a library the account does not own all
  // give an empty list with no error key.
  const auto prod_num = integer_param(query, "p");
  const auto* library = prod_num ? catalogue.find_library(*prod_num) : nullptr;
  if (library && account.owns(library->prod_num)) {
    for (const auto& file : library->updates) {
      list.push_back(file_record(file, *library, site_root, region_of(query)));
    }
  }
  return json_reply(ojson{{"updates", list}});
}

Reply cover(const Catalogue& catalogue, const QueryPairs& query) {
  const auto prod_num = integer_param(query, "pn");
  const auto* library = prod_num ? catalogue.find_library(*prod_num) : nullptr;
  // A library without a cover and an unknown number both give a plain-text 404.
  if (!library || library->cover.empty()) return Reply{404, "no cover", "text/plain"};
  return Reply{200, library->cover, "image/png"};
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    // Keeps the RFC 3986 unreserved characters and turns every other byte into %XX with uppercase
    // hex: a space becomes %20 and "/" becomes %2F. Each byte of a multibyte UTF-8 character is
    // encoded separately; reading it as unsigned char keeps isalnum defined for bytes above 127.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string download_url(const std::string& site_root, std::string_view region, std::string_view name) {
  // site_root is joined without a separator, so it must end with "/": "root/" with the default
  // region and "a b.zip" gives "root/files/reg-eu-ireland/a%20b.zip".
  return site_root + "files/" + percent_encode(region) + "/" + percent_encode(name);
}

std::optional<Reply> refuse_session(const Catalogue& catalogue, const QueryPairs& query) {
  // Both parts must belong to the same account; `user` is compared with the decimal text of
  // user_id.
  if (catalogue.find_session(param(query, "vl"), param(query, "user"))) return std::nullopt;
  return json_reply(ojson{{"status", "invalid"}, {"code", "unauthorized"}});
}

std::optional<Reply> api_reply(const Catalogue& catalogue, const std::string& site_root,
                               const std::string& endpoint, const QueryPairs& query) {
  // These two endpoints need no session.
  if (endpoint == "login.php") return login(catalogue, query);
  if (endpoint == "cover.php") return cover(catalogue, query);
  const bool session_endpoint = endpoint == "verifyauthycode.php" || endpoint == "resendotp.php" ||
                                endpoint == "libs.php" || endpoint == "service.php" ||
                                endpoint == "update.php";
  // An unknown endpoint returns none, leaving the caller to decide the reply.
  if (!session_endpoint) return std::nullopt;
  if (auto refused = refuse_session(catalogue, query)) return refused;
  // The lookup repeats the one refuse_session just made and found, so dereferencing the result
  // cannot see a null.
  const auto& account = *catalogue.find_session(param(query, "vl"), param(query, "user"));
  if (endpoint == "verifyauthycode.php") return verify_code(account, query);
  if (endpoint == "resendotp.php") return resend_code(account, query);
  if (endpoint == "libs.php") return libs(catalogue, account);
  if (endpoint == "service.php") return file_locations(catalogue, site_root, account, query);
  // Only update.php is left at this point.
  return updates(catalogue, site_root, account, query);
}

Reply site_root_page(const Catalogue& catalogue) {
  std::string body =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Valdrin demo service</title></head>\n"
      "<body><h1>Valdrin demo service</h1>\n<p>A stand-in for the maker's web site.</p>\n<ul>\n";
  for (const auto& library : catalogue.libraries) {
    // A library without a string "prod_name" is listed with an empty name.
    body += fmt::format("<li>{} ({})</li>\n", html_escape(text_of(library.record, "prod_name")),
                        library.prod_num);
  }
  body += "</ul></body></html>\n";
  return Reply{200, std::move(body), "text/html; charset=utf-8"};
}

Reply download_page(const Catalogue& catalogue, const std::string& site_root, const QueryPairs& query) {
  // A download code is tried first, and the numeric `p` only when the code matches no library;
  // this page makes no session or ownership check.
  const auto* library = catalogue.find_by_download_code(param(query, "d"));
  if (!library) {
    if (const auto prod_num = integer_param(query, "p")) library = catalogue.find_library(*prod_num);
  }
  if (!library) {
    return Reply{404, "<!doctype html>\n<html><body><p>No library for this link.</p></body></html>\n",
                 "text/html; charset=utf-8"};
  }
  const auto region = region_of(query);
  std::string body = fmt::format(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Download {0}</title></head>\n"
      "<body><h1>Download {0}</h1>\n<ul>\n",
      html_escape(text_of(library->record, "prod_name")));
  for (const auto& file : library->files) {
    // The address is percent-encoded first and then HTML-escaped, so it can sit inside the quoted
    // href.
    body += fmt::format("<li><a href=\"{}\">{}</a> ({} bytes)</li>\n",
                        html_escape(download_url(site_root, region, file.name)), html_escape(file.name),
                        file.digest.size);
  }
  body += "</ul></body></html>\n";
  return Reply{200, std::move(body), "text/html; charset=utf-8"};
}

}  // namespace vm::demo
