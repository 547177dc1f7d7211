/* The floor of start-up cost for GTK 3 + WebKitGTK 4.1: one window, one web view, a one-line
 * page from a custom scheme that asks the companion service for the records, as Lunaro's home
 * screen does first. Nothing else: no plugins, no bridge, no asset table, default web context.
 *
 *   bare_window URL CERT.pem [TOKEN]
 * URL is the request the page makes (https://localhost:8443/api/sleep); CERT is the service's
 * certificate, trusted for localhost so the request gets past TLS and reaches the service. With
 * TOKEN the request is signed in as the contestants' is and the page reads the whole answer, so
 * the floor does the same work on the wire; without it the service answers 401 at once. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <stdio.h>
#include <string.h>

static const char *request_url;
static const char *token;

static void serve_page(WebKitURISchemeRequest *request, gpointer user_data) {
  (void)user_data;
  char *page = token
    ? g_strdup_printf("<!doctype html><script>fetch('%s',{headers:{Authorization:'Bearer %s'}})"
                      ".then(r=>r.text()).then(t=>{document.title=String(t.length)})</script>",
                      request_url, token)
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
  GTlsCertificate *cert = g_tls_certificate_new_from_file(argv[2], &error);
  if (!cert) {
    fprintf(stderr, "bare_window: %s\n", error->message);
    return 1;
  }
  webkit_web_context_allow_tls_certificate_for_host(context, cert, "localhost");
  g_object_unref(cert);

  webkit_web_context_register_uri_scheme(context, "bare", serve_page, NULL, NULL);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 780);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget *view = webkit_web_view_new_with_context(context);
  /* The service sends no CORS headers (its own pages and the host's HTTP client need none): the
   * page may read its answer the way the host's bridge does, without a preflight. */
  char *origin = g_strdup_printf("%.*s/*", (int)(strchr(strstr(request_url, "//") + 2, '/') - request_url),
                                 request_url);
  const char *const allow[] = {origin, NULL};
  webkit_web_view_set_cors_allowlist(WEBKIT_WEB_VIEW(view), allow);
  g_free(origin);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
