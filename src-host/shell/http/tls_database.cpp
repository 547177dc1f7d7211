/*
 * Wraps two TLS databases, the system store and one read from a PEM bundle, in a single GIO
 * database. GIO reaches the functions below through the class table, and they find the pair
 * through the instance's `anchors` pointer. The factory at the end sets that pointer after
 * construction, so no database call may come before it. The pair lives as long as the object.
 */
#include "shell/http/tls_database.h"

#include <unistd.h>

#include <glib/gstdio.h>

namespace {

struct Anchors {
  lunaro::shell::GObjectPtr<GTlsDatabase> system;
  lunaro::shell::GObjectPtr<GTlsDatabase> extra;
};

// The parent must stay the first member, because a GTlsDatabase pointer is cast straight to this
// type. GObject runs no C++ constructors, hence a plain pointer to the pair.
struct LunaroTlsDatabase {
  GTlsDatabase parent;
  Anchors* anchors;
};

struct LunaroTlsDatabaseClass {
  GTlsDatabaseClass parent_class;
};

G_DEFINE_TYPE(LunaroTlsDatabase, lunaro_tls_database, G_TYPE_TLS_DATABASE)

Anchors& anchors_of(GTlsDatabase* db) { return *reinterpret_cast<LunaroTlsDatabase*>(db)->anchors; }

// The system decides first; only a chain it does not know the root of gets a second
// opinion from the extra anchors, which must then find no fault at all.
GTlsCertificateFlags verify_chain(GTlsDatabase* db, GTlsCertificate* chain, const gchar* purpose,
                                  GSocketConnectable* identity, GTlsInteraction* interaction,
                                  GTlsDatabaseVerifyFlags flags, GCancellable* cancellable, GError** error) {
  Anchors& self = anchors_of(db);
  GTlsCertificateFlags result =
      g_tls_database_verify_chain(self.system.get(), chain, purpose, identity, interaction, flags, cancellable, error);
  if (error && *error) return result;
  // An accepted chain (0) returns here too, as does one whose only fault is, say, expiry.
  if ((result & G_TLS_CERTIFICATE_UNKNOWN_CA) == 0) return result;
  // A slot of its own keeps a failed second check from the caller, who then gets the system's
  // flags.
  lunaro::shell::GErrorSlot extra_error;
  GTlsCertificateFlags extra = g_tls_database_verify_chain(self.extra.get(), chain, purpose, identity, interaction,
                                                           flags, cancellable, extra_error.out());
  if (extra_error) return result;
  // All or nothing: if the system reports unknown CA and expired, and the extra anchors only
  // expired, the caller still gets both flags.
  return extra == 0 ? extra : result;
}

GTlsCertificate* lookup_issuer(GTlsDatabase* db, GTlsCertificate* certificate, GTlsInteraction* interaction,
                               GTlsDatabaseLookupFlags flags, GCancellable* cancellable, GError** error) {
  Anchors& self = anchors_of(db);
  // The system's error is dropped, since a miss is not final here and a GError slot must not be
  // filled twice.
  GTlsCertificate* issuer =
      g_tls_database_lookup_certificate_issuer(self.system.get(), certificate, interaction, flags, cancellable, nullptr);
  if (issuer) return issuer;
  return g_tls_database_lookup_certificate_issuer(self.extra.get(), certificate, interaction, flags, cancellable, error);
}

GList* lookup_issued_by(GTlsDatabase* db, GByteArray* issuer_raw_dn, GTlsInteraction* interaction,
                        GTlsDatabaseLookupFlags flags, GCancellable* cancellable, GError** error) {
  Anchors& self = anchors_of(db);
  GList* a = g_tls_database_lookup_certificates_issued_by(self.system.get(), issuer_raw_dn, interaction, flags, cancellable,
                                                          nullptr);
  GList* b = g_tls_database_lookup_certificates_issued_by(self.extra.get(), issuer_raw_dn, interaction, flags, cancellable,
                                                          error);
  // Either list may be null, which GList treats as empty; a certificate in both stores is listed
  // twice.
  return g_list_concat(a, b);
}

void finalize(GObject* object) {
  // Deleting null does nothing, so an instance that never got its pair can be finalized too.
  delete reinterpret_cast<LunaroTlsDatabase*>(object)->anchors;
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

Result<GObjectPtr<GTlsDatabase>> tls_database_with_extra_anchors(std::string_view pem) {
  GObjectPtr<GTlsDatabase> system(g_tls_backend_get_default_database(g_tls_backend_get_default()));
  if (!system) return Error{"no system TLS database"};
  // The file database reads its anchors once, when it is made; the file can go right after.
  gchar* raw_path = nullptr;
  GErrorSlot error;
  gint fd = g_file_open_tmp("lunaro-ca-XXXXXX.pem", &raw_path, error.out());
  GTextPtr path(raw_path);
  GObjectPtr<GTlsDatabase> extra;
  if (fd >= 0) {
    close(fd);
    // The size is passed because a string_view need not end in a zero byte.
    if (g_file_set_contents(path.get(), pem.data(), static_cast<gssize>(pem.size()), error.out())) {
      extra.reset(g_tls_file_database_new(path.get(), error.out()));
    }
    g_unlink(path.get());
  }
  if (!extra) return Error{std::string("cannot load the extra CA: ") + (error ? error.message() : "unknown error")};
  GObjectPtr<GTlsDatabase> db(G_TLS_DATABASE(g_object_new(lunaro_tls_database_get_type(), nullptr)));
  // The new object takes over both references; finalize releases them.
  reinterpret_cast<LunaroTlsDatabase*>(db.get())->anchors = new Anchors{std::move(system), std::move(extra)};
  return db;
}

}  // namespace lunaro::shell
