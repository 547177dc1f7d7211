/* The reference for a POST through the host's bridge: the same request made by libsoup directly,
 * in one process, as the host's HTTP plugin makes it after the page has handed it over.
 *
 *   soup_post URL BYTES RUNS CA.pem      prints one line: the milliseconds of each run */
#include <libsoup/soup.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: soup_post URL BYTES RUNS CA.pem\n");
    return 2;
  }
  gsize size = (gsize)g_ascii_strtoull(argv[2], NULL, 10);
  int runs = atoi(argv[3]);
  GError *error = NULL;
  GTlsDatabase *ca = g_tls_file_database_new(argv[4], &error);
  if (!ca) {
    fprintf(stderr, "soup_post: %s\n", error->message);
    return 1;
  }
  SoupSession *session = soup_session_new();
  soup_session_set_tls_database(session, ca);
  char *payload = g_malloc(size);
  memset(payload, 'x', size);
  GBytes *body = g_bytes_new_take(payload, size);
  for (int i = 0; i < runs; i++) {
    gint64 start = g_get_monotonic_time();
    SoupMessage *msg = soup_message_new("POST", argv[1]);
    soup_message_set_request_body_from_bytes(msg, "application/octet-stream", body);
    GBytes *answer = soup_session_send_and_read(session, msg, NULL, &error);
    if (!answer) {
      fprintf(stderr, "soup_post: %s\n", error->message);
      return 1;
    }
    if (soup_message_get_status(msg) >= 400) {
      fprintf(stderr, "soup_post: status %u\n", soup_message_get_status(msg));
      return 1;
    }
    printf("%s%.2f", i ? " " : "", (double)(g_get_monotonic_time() - start) / 1000.0);
    g_bytes_unref(answer);
    g_object_unref(msg);
  }
  printf("\n");
  g_bytes_unref(body);
  g_object_unref(session);
  g_object_unref(ca);
  return 0;
}
