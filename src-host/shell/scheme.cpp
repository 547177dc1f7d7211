/*
 * Answers the web view's requests for the custom scheme from the asset table. Registration stores
 * a small record with the table and origin; for each request WebKit calls back with that record,
 * and the built response is turned into a stream, a status and headers.
 */
#include "shell/scheme.h"

#include <libsoup/soup.h>

#include "shell/handles.h"

namespace lunaro::shell {

namespace {

// The user data of the scheme callback. The table is only pointed to, while the origin is a copy,
// so the caller's string may go after registration.
struct SchemeSource {
  const assets::AssetTable* table;
  std::string origin;
};

void answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto* source = static_cast<const SchemeSource*>(data);
  assets::Response r = assets::build_response(*source->table, webkit_uri_scheme_request_get_uri(request),
                                              source->origin);

  // The body moves to the heap because WebKit may read the stream after this function has
  // returned. The GBytes points into that string without copying it and deletes it when its last
  // reference is dropped.
  auto* body = new std::string(std::move(r.body));
  GBytesPtr bytes(g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), r.status, r.status == 200 ? "OK" : "Internal Server Error");

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // WebKit keeps the content type as a property of the response, separate from the header list,
    // so it is set in both.
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
  }
  // The response takes over the headers.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const assets::AssetTable& table,
                           const std::string& scheme, const std::string& origin) {
  assets::keep_answer_buffers();
  auto* source = new SchemeSource{&table, origin};
  // The context owns the record from here on and frees it through the last argument.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer, source,
                                         [](gpointer p) { delete static_cast<SchemeSource*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace lunaro::shell
