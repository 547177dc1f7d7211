#include "shell/http/tls_database.h"

#include <unistd.h>

#include <glib/gstdio.h>

namespace {

struct LunaroTlsDatabase {
  GTlsDatabase parent;
  GTlsDatabase* system;
  GTlsDatabase* extra;
};

struct LunaroTlsDatabaseClass {
  GTlsDatabaseClass parent_class;
};

G_DEFINE_TYPE(LunaroTlsDatabase, lunaro_tls_database, G_TYPE_TLS_DATABASE)

LunaroTlsDatabase* self_of(GTlsDatabase* db) { return reinterpret_cast<LunaroTlsDatabase*>(db); }

// The system decides first; only a chain it does not know the root of gets a second
// opinion from the extra anchors, which must then find no fault at all.
GTlsCertificateFlags verify_chain(GTlsDatabase* db, GTlsCertificate* chain, const gchar* purpose,
                                  GSocketConnectable* identity, GTlsInteraction* interaction,
                                  GTlsDatabaseVerifyFlags flags, GCancellable* cancellable, GError** error) {
  auto* self = self_of(db);
  GTlsCertificateFlags result =
      g_tls_database_verify_chain(self->system, chain, purpose, identity, interaction, flags, cancellable, error);
  if (error && *error) return result;
  if ((result & G_TLS_CERTIFICATE_UNKNOWN_CA) == 0) return result;
  GError* extra_error = nullptr;
  GTlsCertificateFlags extra = g_tls_database_verify_chain(self->extra, chain, purpose, identity, interaction, flags,
                                                           cancellable, &extra_error);
  if (extra_error) {
    g_error_free(extra_error);
    return result;
  }
  return extra == 0 ? extra : result;
}

GTlsCertificate* lookup_issuer(GTlsDatabase* db, GTlsCertificate* certificate, GTlsInteraction* interaction,
                               GTlsDatabaseLookupFlags flags, GCancellable* cancellable, GError** error) {
  auto* self = self_of(db);
  GTlsCertificate* issuer =
      g_tls_database_lookup_certificate_issuer(self->system, certificate, interaction, flags, cancellable, nullptr);
  if (issuer) return issuer;
  return g_tls_database_lookup_certificate_issuer(self->extra, certificate, interaction, flags, cancellable, error);
}

GList* lookup_issued_by(GTlsDatabase* db, GByteArray* issuer_raw_dn, GTlsInteraction* interaction,
                        GTlsDatabaseLookupFlags flags, GCancellable* cancellable, GError** error) {
  auto* self = self_of(db);
  GList* a = g_tls_database_lookup_certificates_issued_by(self->system, issuer_raw_dn, interaction, flags, cancellable,
                                                          nullptr);
  GList* b = g_tls_database_lookup_certificates_issued_by(self->extra, issuer_raw_dn, interaction, flags, cancellable,
                                                          error);
  return g_list_concat(a, b);
}

void finalize(GObject* object) {
  auto* self = reinterpret_cast<LunaroTlsDatabase*>(object);
  g_clear_object(&self->system);
  g_clear_object(&self->extra);
  G_OBJECT_CLASS(lunaro_tls_database_parent_class)->finalize(object);
}

void lunaro_tls_database_class_init(LunaroTlsDatabaseClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  auto* db = G_TLS_DATABASE_CLASS(klass);
  db->verify_chain = verify_chain;
  db->lookup_certificate_issuer = lookup_issuer;
  db->lookup_certificates_issued_by = lookup_issued_by;
}

void lunaro_tls_database_init(LunaroTlsDatabase*) {}

}  // namespace

namespace lunaro::shell {

GTlsDatabase* tls_database_with_extra_anchors(std::string_view pem, std::string& error) {
  GTlsDatabase* system = g_tls_backend_get_default_database(g_tls_backend_get_default());
  if (!system) {
    error = "no system TLS database";
    return nullptr;
  }
  // The file database reads its anchors once, when it is made; the file can go right after.
  gchar* path = nullptr;
  GError* err = nullptr;
  gint fd = g_file_open_tmp("lunaro-ca-XXXXXX.pem", &path, &err);
  GTlsDatabase* extra = nullptr;
  if (fd >= 0) {
    close(fd);
    if (g_file_set_contents(path, pem.data(), static_cast<gssize>(pem.size()), &err)) {
      extra = g_tls_file_database_new(path, &err);
    }
    g_unlink(path);
    g_free(path);
  }
  if (!extra) {
    error = std::string("cannot load the extra CA: ") + (err ? err->message : "unknown error");
    g_clear_error(&err);
    g_object_unref(system);
    return nullptr;
  }
  auto* self = static_cast<LunaroTlsDatabase*>(g_object_new(lunaro_tls_database_get_type(), nullptr));
  self->system = system;
  self->extra = extra;
  return G_TLS_DATABASE(self);
}

}  // namespace lunaro::shell
