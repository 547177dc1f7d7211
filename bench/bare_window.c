/* The floor of start-up cost for GTK 3 + WebKitGTK 4.1: one window, one web view, a one-line
 * page from a custom scheme that asks for the records, as Lunaro's home screen does first.
 * Nothing else: no plugins, no asset table, default web context.
 *
 *   bare_window URL CERT.pem [TOKEN]
 * URL is the request (https://localhost:8443/api/sleep); CERT is the service's certificate,
 * trusted for localhost. With TOKEN the page asks the UI process, which makes the request with
 * libsoup signed in and reads the whole answer: the same work on the wire as Lunaro's bridge
 * (the service sends no CORS headers, so a page's own fetch could not send the token). Without
 * it the page fetches unsigned and the service answers 401 at once. */
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#include <stdio.h>
#include <string.h>

static const char *request_url;
static const char *token;
static GTlsCertificate *service_cert;
static SoupSession *session;

static gboolean accept_service_cert(SoupMessage *msg, GTlsCertificate *cert, GTlsCertificateFlags errors,
                                    gpointer data) {
  (void)msg, (void)errors, (void)data;
  return g_tls_certificate_is_same(cert, service_cert);
}

static void answered(GObject *source, GAsyncResult *result, gpointer data) {
  (void)data;
  GBytes *body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, NULL);
  if (body) g_bytes_unref(body);
}

static void on_fetch(WebKitUserContentManager *manager, WebKitJavascriptResult *message, gpointer data) {
  (void)manager, (void)message, (void)data;
  SoupMessage *msg = soup_message_new("GET", request_url);
  char *auth = g_strdup_printf("Bearer %s", token);
  soup_message_headers_append(soup_message_get_request_headers(msg), "Authorization", auth);
  g_free(auth);
  g_signal_connect(msg, "accept-certificate", G_CALLBACK(accept_service_cert), NULL);
  soup_session_send_and_read_async(session, msg, G_PRIORITY_DEFAULT, NULL, answered, NULL);
  g_object_unref(msg);
}

static void serve_page(WebKitURISchemeRequest *request, gpointer user_data) {
  (void)user_data;
  char *page = token
    ? g_strdup("<!doctype html><script>webkit.messageHandlers.fetch.postMessage('')</script>")
    /* no-cors: the page needs no answer it can read, only the request on the wire. */
    : g_strdup_printf("<!doctype html><script>fetch('%s',{mode:'no-cors'})</script>", request_url);
  gsize length = strlen(page);
  GInputStream *stream = g_memory_input_stream_new_from_data(page, (gssize)length, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)length, "text/html");
  g_object_unref(stream);
}

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: bare_window URL CERT.pem [TOKEN]\n");
    return 2;
  }
  request_url = argv[1];
  token = argc == 4 ? argv[3] : NULL;
  gtk_init(&argc, &argv);

  WebKitWebContext *context = webkit_web_context_get_default();
  GError *error = NULL;
  service_cert = g_tls_certificate_new_from_file(argv[2], &error);
  if (!service_cert) {
    fprintf(stderr, "bare_window: %s\n", error->message);
    return 1;
  }
  webkit_web_context_allow_tls_certificate_for_host(context, service_cert, "localhost");
  session = soup_session_new();

  webkit_web_context_register_uri_scheme(context, "bare", serve_page, NULL, NULL);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");

  WebKitUserContentManager *content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::fetch", G_CALLBACK(on_fetch), NULL);
  webkit_user_content_manager_register_script_message_handler(content, "fetch");

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 780);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, NULL));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
