/*
 * Answers the web view's requests for the page's own scheme from the asset table in memory.
 * Registration hands WebKit a small heap record with the table and base policy, and WebKit passes
 * it back with each request. The handler then finishes the request before it returns, either with
 * an error or with a 200 response whose body is streamed without a copy.
 */
#include "desktop/scheme.hpp"

#include <webkit2/webkit2.h>

#include "desktop/assets.hpp"

namespace desktop {

namespace {

struct Source {
  const assets::Table* table;
  // A span, so the directives themselves are not copied and their array must stay alive as long as
  // the scheme is registered.
  policy::Policy base;
};

void answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto* source = static_cast<const Source*>(data);
  auto served = assets::serve(*source->table, webkit_uri_scheme_request_get_uri(request), source->base);
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes below only point into this string, and WebKit may read them after this function
  // returns. It therefore lives on the heap until the last reference to the bytes goes.
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  // The type also goes into the headers: without it the page reads back no Content-Type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->policy) soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops only this function's references: the response keeps the stream, and the stream keeps the
  // bytes.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_scheme(WebKitWebContext* context, const assets::Table& table, policy::Policy base) {
  // Owned by the registration, whose destroy callback deletes it.
  auto* source = new Source{&table, base};
  webkit_web_context_register_uri_scheme(context, kScheme, answer, source,
                                         [](gpointer p) { delete static_cast<Source*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace desktop
