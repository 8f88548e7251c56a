/*
 * Builds the web context for the page and answers requests for its own scheme from assets in
 * memory. gtk_page_web_context() ties the storage folders to a new context and registers
 * on_scheme_request() with a pointer to the AppContext. For each request the handler checks the
 * address, asks answer_page_request() for the bytes and headers, and finishes the request with a
 * response or an error.
 */
#include "shell/web_context_gtk.h"

#include "shell/page_assets.h"
#include "shell/window_gtk.h"

namespace mirvel::shell {
namespace {

// The page's own addresses, from the embedded table; any other host of the scheme is unknown.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  // Borrowed from the registration below, so the AppContext must still be alive when a request
  // comes in.
  const auto& context = *static_cast<const AppContext*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!own_page_address(uri) && g_strcmp0(uri, kPageOrigin) != 0) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, err);
    // WebKit doesn't take over the error, so it is freed here, as on the other failing path.
    g_error_free(err);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto answer = answer_page_request(*context.assets, context.app.security_policy, path ? path : "");
  if (!answer) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, answer.error().joined().c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The engine may read the stream after this function has returned, so the bytes move to a heap
  // string that the GBytes deletes with its last reference. This also avoids copying the asset.
  auto* body = new std::string(std::move(answer->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
  if (answer->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", answer->content_security_policy->c_str());
  }
  // The response takes ownership of the headers, so they aren't released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only this function's own references are dropped; whoever still reads the response, stream or
  // bytes holds others. The request is WebKit's and isn't released.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

WebKitWebContext* gtk_page_web_context(const std::string& data_folder, const std::string& cache_folder,
                                       const AppContext& context) {
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_folder.c_str(), "base-cache-directory", cache_folder.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps its own reference to the manager.
  g_object_unref(manager);
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The cast only fits the untyped parameter; the handler reads the data as const. The null
  // destroy function leaves the AppContext to its owner.
  webkit_web_context_register_uri_scheme(web_context, kPageScheme, on_scheme_request, const_cast<AppContext*>(&context),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Without this the engine would treat the page as an insecure origin and withhold features kept
  // for secure ones.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  // Lets cross-origin requests to the scheme go through the usual CORS checks.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  return web_context;
}

}  // namespace mirvel::shell
