// Scheme handlers. WebKit calls them on the main thread; the answers are small files (the page,
// cover images), so they are read at once.

#include "platform/gtk/page_scheme.hpp"

#include <glib.h>
#include <libsoup/soup.h>

#include <memory>

#include "platform/asset_scope.hpp"

namespace vm::gtk {
namespace {

// 403 gets the body "forbidden" and any other status "not found", with the default plain-text
// type.
SchemeAnswer status_only(int status) {
  SchemeAnswer answer;
  answer.status = status;
  answer.owned = status == 403 ? "forbidden" : "not found";
  return answer;
}

// A refusal maps to 403, a missing file to 404; otherwise the loaded bytes and type move into a
// 200 answer.
SchemeAnswer from_load(AssetLoad load) {
  if (load.status == AssetLoad::Status::refused) return status_only(403);
  if (load.status == AssetLoad::Status::not_found) return status_only(404);
  SchemeAnswer answer;
  answer.status = 200;
  answer.content_type = std::move(load.content_type);
  answer.owned = std::move(load.bytes);
  return answer;
}

SchemeAnswer answer_page_file(const PageSource& source, const std::string& key) {
#ifdef VM_TEST_PAGE_FOLDER
  // "/" maps to index.html; any other key drops its leading slash, so "/css/a.css" loads
  // root/"css/a.css" through the scope.
  if (source.test_page_dir) {
    const auto scope = AssetScope::open(*source.test_page_dir);
    if (!scope) return status_only(404);
    return from_load(scope->load(scope->root() / (key == "/" ? std::string("index.html") : key.substr(1))));
  }
#endif
  // The embedded table is searched with the slash-led key, and the answer borrows its bytes.
  const EmbeddedFile* file = find_embedded_file(source.files, key);
  if (!file) return status_only(404);
  SchemeAnswer answer;
  answer.status = 200;
  answer.content_type = std::string(file->content_type);
  answer.borrowed = file->bytes;
  return answer;
}

SchemeAnswer answer_asset(const PageSource& source, std::string_view encoded_path) {
  // A path that cannot be turned into a local path is refused with 403 before any folder is
  // consulted.
  const auto path = asset_path_from_address_path(encoded_path);
  if (!path) return status_only(403);
  if (source.data_dir.empty()) return status_only(404);
  const auto scope = AssetScope::open(source.data_dir);
  if (!scope) return status_only(404);
  return from_load(scope->load(*path));
}

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

// One handler serves both schemes; `data` is the `PageSource` given at registration.
void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& source = *static_cast<const PageSource*>(data);
  const auto answer =
      std::make_shared<SchemeAnswer>(answer_page_address(source, webkit_uri_scheme_request_get_uri(request)));

  // The answer stays alive as long as the stream reads from it.
  auto holder = std::make_unique<std::shared_ptr<SchemeAnswer>>(answer);
  // The stream reads the answer's bytes in place; the holder attached to the stream keeps the
  // answer until the stream is finalised.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      answer->bytes().data(), static_cast<gssize>(answer->bytes().size()), nullptr);
  g_object_set_data_full(G_OBJECT(stream), "vm-answer", holder.release(), [](gpointer p) {
    std::unique_ptr<std::shared_ptr<SchemeAnswer>>(static_cast<std::shared_ptr<SchemeAnswer>*>(p));
  });

  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer->bytes().size()));
  // A null reason phrase leaves the phrase to WebKit.
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer->status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  // Module scripts and fonts are fetched in CORS mode, and a custom scheme's origin is opaque.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // A wildcard origin lets the page's CORS-mode fetches of module scripts and fonts succeed
  // despite the opaque origin.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops the references this function created.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

SchemeAnswer answer_page_address(const PageSource& source, std::string_view address) {
  const std::string text(address);
  // Parsed with G_URI_FLAGS_ENCODED so the path stays percent-encoded: the page branch decodes it
  // here, the asset branch passes it on encoded. An unparsable address answers 404.
  std::unique_ptr<GUri, UriDeleter> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return status_only(404);
  const std::string_view scheme = g_uri_get_scheme(uri.get()) ? g_uri_get_scheme(uri.get()) : "";
  const std::string_view host = g_uri_get_host(uri.get()) ? g_uri_get_host(uri.get()) : "";
  const std::string_view path = g_uri_get_path(uri.get());

  if (scheme == page_scheme) {
    if (host != "app") return status_only(404);
    const auto key = percent_decode(path);
    if (!key || key->empty() || key->front() != '/') return status_only(404);
    return answer_page_file(source, *key);
  }
  if (scheme == asset_scheme) {
    // An asset address with any host but "localhost" is refused with 403.
    if (host != "localhost") return status_only(403);
    return answer_asset(source, path);
  }
  return status_only(404);
}

void register_page_schemes(WebKitWebContext* context, const PageSource& source) {
  // The const_cast only fits GLib's untyped user data; `on_request` reads the source without
  // changing it, and no destroy function is given.
  auto* data = const_cast<PageSource*>(&source);
  webkit_web_context_register_uri_scheme(context, page_scheme, &on_request, data, nullptr);
  webkit_web_context_register_uri_scheme(context, asset_scheme, &on_request, data, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Both schemes accept CORS requests, but only the page scheme is marked secure below.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, asset_scheme);
  // The page is the program's own: as a secure context it gets the web view's SHA-256 digest,
  // with which it recognises a licence text already accepted.
  webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
}

}  // namespace vm::gtk
