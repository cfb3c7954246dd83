#include "hub/sqlite_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <utility>

#include "hub/sqlite_db.h"
#include "sys/fs.h"

namespace vorby::hub {

namespace {

// Each entry takes the schema from the version of its index to the next.
// Entries are never edited once released: a change is a new entry.
constexpr std::array<const char*, kSchemaVersion> kMigrations = {
    R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  owner INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE passkeys (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  credential_id BLOB NOT NULL UNIQUE,
  public_key BLOB NOT NULL,
  sign_count INTEGER NOT NULL,
  backup_eligible INTEGER NOT NULL,
  backed_up INTEGER NOT NULL,
  label TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL
);
CREATE INDEX passkeys_user ON passkeys(user_id);
CREATE TABLE credentials (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind INTEGER NOT NULL,
  hash BLOB NOT NULL UNIQUE,
  label TEXT NOT NULL,
  address TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL
);
CREATE INDEX credentials_user ON credentials(user_id, kind);
CREATE TABLE connection_codes (
  hash BLOB PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  hostname TEXT NOT NULL,
  machine_id TEXT NOT NULL,
  os TEXT NOT NULL,
  arch TEXT NOT NULL,
  version TEXT NOT NULL,
  public_key TEXT NOT NULL UNIQUE,
  overlay_host INTEGER NOT NULL UNIQUE CHECK (overlay_host BETWEEN 2 AND 65534),
  mesh_token_hash BLOB UNIQUE,
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL
);
CREATE INDEX devices_user ON devices(user_id);
CREATE TABLE pairings (
  id TEXT PRIMARY KEY,
  poll_hash BLOB NOT NULL,
  hostname TEXT NOT NULL,
  machine_id TEXT NOT NULL,
  os TEXT NOT NULL,
  arch TEXT NOT NULL,
  version TEXT NOT NULL,
  public_key TEXT NOT NULL,
  address TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  status INTEGER NOT NULL,
  decided_by INTEGER NOT NULL DEFAULT 0,
  device_id TEXT NOT NULL DEFAULT ''
);
CREATE TABLE session_summaries (
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  session_key TEXT NOT NULL,
  summary TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (device_id, session_key)
);
CREATE TABLE revisions (
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
INSERT INTO revisions VALUES ('devices', 0);
CREATE TABLE settings (
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql",
};

// Five seconds. The wait happens inside a store call that holds the mutex, so while another
// process keeps the database locked, other threads calling this store wait as well.
constexpr int kBusyMillis = 5000;
constexpr uint32_t kFirstHost = 2;
// The highest host number insertDevice hands out. It has to agree with the CHECK on
// devices.overlay_host: a larger value here would let the search pick a number the insert then
// refuses.
constexpr uint32_t kLastHost = 65534;

// Creates the file if it is missing and narrows its mode to the owner. It has to run before SQLite
// opens the database, both because openSqliteStore opens with create set to false and because
// SQLite gives its WAL and shared memory files the mode of the database file.
Result<void> ensurePrivateFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The 0600
  // counts only when the file is created here; one that exists keeps its mode until the check
  // further down.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("open {}: {}", path, sys::errnoText(errno));
  sys::OpenFile f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("stat {}: {}", path, sys::errnoText(errno));
  // O_NOFOLLOW does not rule out a device or a FIFO, so the type is checked on the open descriptor
  // before the mode is changed.
  if (!S_ISREG(st.st_mode)) return fail("{}: not a regular file", path);
  // The mask 0077 picks out the group and other bits: 0644 leaves 0044 and is set to 0600, while
  // 0600 or 0400 leaves 0 and is not touched. fchmod acts on the file already opened, even if the
  // path has come to name another one.
  if ((st.st_mode & 0077) != 0 && ::fchmod(fd, 0600) != 0) {
    return fail("chmod {}: {}", path, sys::errnoText(errno));
  }
  return {};
}

// Runs `body` inside one immediate transaction (the write lock taken at the
// start, so a check and the change it allows cannot interleave with another
// writer), committing when it succeeds and rolling back otherwise.
template <class F>
auto inTransaction(SqliteDb& db, F&& body) -> decltype(body()) {
  // The caller must hold the store's mutex and must not be in a transaction already, since SQLite
  // refuses a BEGIN inside another. When BEGIN fails the body has not run and there is nothing to
  // roll back.
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error().wrap("begin"));
  auto result = body();
  // This tests whether the result holds a value, not what the value is: a body that returns
  // Result<bool> with false has succeeded and is committed. A body undoes its work only by
  // returning an error.
  if (result) {
    // A COMMIT that fails, for example on a busy database, can leave the transaction open. The
    // rollback closes it, as otherwise the next BEGIN on this connection would fail.
    if (auto r = db.exec("COMMIT"); !r) {
      (void)db.exec("ROLLBACK");
      return std::unexpected(r.error().wrap("commit"));
    }
  } else {
    (void)db.exec("ROLLBACK");
  }
  // On failure the caller gets the body's own error; the outcome of the rollback is dropped so
  // that it cannot hide the cause.
  return result;
}

// Reads by position, so each query that uses it must select id, name, owner, created_at in that
// order. The three user queries spell the list out themselves and have to change together with
// this function.
User readUser(const Statement& s) {
  return User{
      .id = s.integer(0), .name = s.text(1), .owner = s.integer(2) != 0, .createdAt = s.integer(3)};
}

// The order here is the contract with readPasskey, which reads by index. A column put in the
// middle shifts the indexes after it, and SQLite converts between types silently, so a mismatch
// gives wrong values and no error.
constexpr const char* kPasskeyColumns =
    "id, user_id, credential_id, public_key, sign_count, backup_eligible, backed_up, label, "
    "created_at, last_used_at";

Passkey readPasskey(const Statement& s) {
  return Passkey{.id = s.integer(0),
                 .userId = s.integer(1),
                 .credentialId = s.blob(2),
                 .publicKey = s.blob(3),
                 .signCount = s.integer(4),
                 .backupEligible = s.integer(5) != 0,
                 .backedUp = s.integer(6) != 0,
                 .label = s.text(7),
                 .createdAt = s.integer(8),
                 .lastUsedAt = s.integer(9)};
}

// Leaves out the hash, so a Credential read back does not carry it; lookups compare the hash
// inside SQLite instead. The order must match the indexes in readCredential.
constexpr const char* kCredentialColumns =
    "id, user_id, kind, label, address, created_at, expires_at, last_used_at";

Credential readCredential(const Statement& s) {
  // The kind is stored as the enum's number, so renumbering CredentialKind would change the
  // meaning of rows already stored. The same holds for PairingStatus in readPairing.
  return Credential{.id = s.integer(0),
                    .userId = s.integer(1),
                    .kind = static_cast<CredentialKind>(s.integer(2)),
                    .label = s.text(3),
                    .address = s.text(4),
                    .createdAt = s.integer(5),
                    .expiresAt = s.integer(6),
                    .lastUsedAt = s.integer(7)};
}

// Serves both as the select list for readDevice and as the insert list in insertDevice. A new
// column therefore needs an index in the reader, and a placeholder and a bind in the insert. The
// mesh token hash is left out here and is added by the insert alone.
constexpr const char* kDeviceColumns =
    "id, user_id, name, hostname, machine_id, os, arch, version, public_key, overlay_host, "
    "created_at, last_seen_at";

Device readDevice(const Statement& s) {
  return Device{.id = s.text(0),
                .userId = s.integer(1),
                .name = s.text(2),
                .hostname = s.text(3),
                .machineId = s.text(4),
                .os = s.text(5),
                .arch = s.text(6),
                .version = s.text(7),
                .publicKey = s.text(8),
                .overlayHost = static_cast<uint32_t>(s.integer(9)),
                .createdAt = s.integer(10),
                .lastSeenAt = s.integer(11)};
}

// Leaves out poll_hash, which pairingPollHash reads on its own, so a Pairing passed around does
// not carry it. The order must match the indexes in readPairing.
constexpr const char* kPairingColumns =
    "id, hostname, machine_id, os, arch, version, public_key, address, created_at, expires_at, "
    "status, decided_by, device_id";

Pairing readPairing(const Statement& s) {
  return Pairing{.id = s.text(0),
                 .hostname = s.text(1),
                 .machineId = s.text(2),
                 .os = s.text(3),
                 .arch = s.text(4),
                 .version = s.text(5),
                 .publicKey = s.text(6),
                 .address = s.text(7),
                 .createdAt = s.integer(8),
                 .expiresAt = s.integer(9),
                 .status = static_cast<PairingStatus>(s.integer(10)),
                 .decidedBy = s.integer(11),
                 .deviceId = s.text(12)};
}

// Store over a single connection. Each public operation takes the mutex itself and the private
// helpers expect it to be held; since std::mutex is not recursive, an operation must call the
// helpers and not another public operation.
class SqliteStore final : public Store {
 public:
  explicit SqliteStore(SqliteDb db) : db_(std::move(db)) {}

  // Brings the schema up to kSchemaVersion, one transaction per step. openSqliteStore calls it
  // before the store is handed out, since the other operations assume that the current tables
  // exist.
  Result<void> migrate() {
    std::lock_guard lock(mu_);
    auto version = readVersion();
    if (!version) return std::unexpected(version.error());
    // A newer schema may have tables or rules this code does not know, so it stops before changing
    // anything. An equal version passes here, and the loop below then has no steps to run.
    if (*version > kSchemaVersion) {
      return fail(
          "the database is of schema version {}, newer than this program's {}: run a newer vorby",
          *version, kSchemaVersion);
    }
    // A new database reports version 0, so entry 0 runs and the version becomes 1; a database at
    // version 1 would start with entry 1.
    for (int v = static_cast<int>(*version); v < kSchemaVersion; ++v) {
      auto step = inTransaction(db_, [&]() -> Result<void> {
        if (auto r = db_.exec(kMigrations[v]); !r) return r;
        return db_.exec(fmt::format("PRAGMA user_version = {}", v + 1).c_str());
      });
      if (!step) return std::unexpected(step.error().wrap(fmt::format("migrate to {}", v + 1)));
    }
    return {};
  }

  Result<User> addUser(const std::string& name, bool owner, int64_t now) override {
    std::lock_guard lock(mu_);
    auto s = prepare("INSERT INTO users (name, owner, created_at) VALUES (?, ?, ?)");
    if (!s) return std::unexpected(s.error());
    auto r = s->bind(1, name).bind(2, int64_t{owner}).bind(3, now).run();
    if (!r) {
      // The name is the UNIQUE column of users, so a conflict is reported as a name already taken.
      // The comparison is by exact bytes: "Ann" and "ann" are two different users.
      if (r.error().kind == ErrorKind::conflict) {
        return failAs(ErrorKind::conflict, "a user named {} exists", name);
      }
      return std::unexpected(r.error().wrap("add user"));
    }
    // The id column is an INTEGER PRIMARY KEY, which makes it the rowid. SQLite keeps the last
    // rowid per connection, so it must be read before the mutex is released and another insert
    // replaces it.
    return User{.id = sqlite3_last_insert_rowid(db_.handle()),
                .name = name,
                .owner = owner,
                .createdAt = now};
  }

  Result<std::optional<User>> userById(int64_t id) override {
    std::lock_guard lock(mu_);
    return one<User>("SELECT id, name, owner, created_at FROM users WHERE id = ?", readUser,
                     [&](Statement& s) { s.bind(1, id); });
  }

  Result<std::optional<User>> userByName(const std::string& name) override {
    std::lock_guard lock(mu_);
    return one<User>("SELECT id, name, owner, created_at FROM users WHERE name = ?", readUser,
                     [&](Statement& s) { s.bind(1, name); });
  }

  Result<std::vector<User>> users() override {
    std::lock_guard lock(mu_);
    return all<User>("SELECT id, name, owner, created_at FROM users ORDER BY id", readUser,
                     [](Statement&) {});
  }

  // Ignores p.id and returns a copy with the id SQLite gave. The credential id is unique over the
  // whole table, so two users cannot hold the same one either.
  Result<Passkey> addPasskey(const Passkey& p) override {
    std::lock_guard lock(mu_);
    auto s = prepare(
        "INSERT INTO passkeys (user_id, credential_id, public_key, sign_count, backup_eligible, "
        "backed_up, label, created_at, last_used_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!s) return std::unexpected(s.error());
    s->bind(1, p.userId)
        .bindBlob(2, p.credentialId)
        .bindBlob(3, p.publicKey)
        .bind(4, p.signCount)
        .bind(5, int64_t{p.backupEligible})
        .bind(6, int64_t{p.backedUp})
        .bind(7, p.label)
        .bind(8, p.createdAt)
        .bind(9, p.lastUsedAt);
    if (auto r = s->run(); !r) {
      if (r.error().kind == ErrorKind::conflict) {
        return failAs(ErrorKind::conflict, "this passkey is registered already");
      }
      return std::unexpected(r.error().wrap("add passkey"));
    }
    Passkey out = p;
    out.id = sqlite3_last_insert_rowid(db_.handle());
    return out;
  }

  // The id has to be bound as a blob here because it was stored as one: SQLite does not treat a
  // text and a blob with the same bytes as equal, so a text bind would find nothing. The same goes
  // for the token hashes.
  Result<std::optional<Passkey>> passkeyByCredentialId(const std::string& credentialId) override {
    std::lock_guard lock(mu_);
    return one<Passkey>(
        fmt::format("SELECT {} FROM passkeys WHERE credential_id = ?", kPasskeyColumns),
        readPasskey, [&](Statement& s) { s.bindBlob(1, credentialId); });
  }

  Result<std::vector<Passkey>> passkeysOf(int64_t userId) override {
    std::lock_guard lock(mu_);
    return all<Passkey>(
        fmt::format("SELECT {} FROM passkeys WHERE user_id = ? ORDER BY id", kPasskeyColumns),
        readPasskey, [&](Statement& s) { s.bind(1, userId); });
  }

  // A compare and set on the signature counter: the row changes only if the count is still the one
  // the caller saw. If two calls both saw 5 and write 6, the first gets true and the second finds
  // 6 and gets false. With seen and next equal, as for a counter that stays at 0, both match. An
  // unknown id also gives false.
  Result<bool> recordPasskeyUse(int64_t passkeyId, int64_t seen, int64_t next,
                                int64_t now) override {
    std::lock_guard lock(mu_);
    auto s = prepare(
        "UPDATE passkeys SET sign_count = ?, last_used_at = ? WHERE id = ? AND sign_count = ?");
    if (!s) return std::unexpected(s.error());
    if (auto r = s->bind(1, next).bind(2, now).bind(3, passkeyId).bind(4, seen).run(); !r) {
      return std::unexpected(r.error().wrap("record passkey use"));
    }
    return db_.changes() == 1;
  }

  // Counts first, deletes next and judges last, leaning on the rollback to bring the row back. The
  // order settles which error is given: with one passkey, an id that is not the user's gives
  // notFound, while the right id gives the conflict.
  Result<void> removePasskey(int64_t userId, int64_t passkeyId) override {
    std::lock_guard lock(mu_);
    return inTransaction(db_, [&]() -> Result<void> {
      auto count = scalar("SELECT count(*) FROM passkeys WHERE user_id = ?",
                          [&](Statement& s) { s.bind(1, userId); });
      if (!count) return std::unexpected(count.error());
      auto s = prepare("DELETE FROM passkeys WHERE id = ? AND user_id = ?");
      if (!s) return std::unexpected(s.error());
      if (auto r = s->bind(1, passkeyId).bind(2, userId).run(); !r) return r;
      if (db_.changes() == 0) return failAs(ErrorKind::notFound, "no such passkey");
      // The count was taken before the delete, so 1 means none would be left. Returning an error
      // here makes inTransaction undo the delete.
      if (*count <= 1) {
        return failAs(ErrorKind::conflict,
                      "this is the last passkey: add another before removing it");
      }
      return {};
    });
  }

  // The hash comes as its own argument and is not in the returned Credential. As in addPasskey,
  // the id given is ignored and the new one filled in.
  Result<Credential> addCredential(const Credential& c, const TokenHash& hash) override {
    std::lock_guard lock(mu_);
    auto s = prepare(
        "INSERT INTO credentials (user_id, kind, hash, label, address, created_at, expires_at, "
        "last_used_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    if (!s) return std::unexpected(s.error());
    s->bind(1, c.userId)
        .bind(2, static_cast<int64_t>(c.kind))
        .bindBlob(3, hash)
        .bind(4, c.label)
        .bind(5, c.address)
        .bind(6, c.createdAt)
        .bind(7, c.expiresAt)
        .bind(8, c.lastUsedAt);
    if (auto r = s->run(); !r) return std::unexpected(r.error().wrap("add credential"));
    Credential out = c;
    out.id = sqlite3_last_insert_rowid(db_.handle());
    return out;
  }

  // An expiry of 0 means the credential does not expire; otherwise it ends at that very moment:
  // one with expires_at 100 is found at 99 and not at 100. An expired, unknown or wrong-kind
  // credential gives an empty optional, not an error.
  Result<std::optional<Credential>> credentialByHash(CredentialKind kind, const TokenHash& hash,
                                                     int64_t now) override {
    std::lock_guard lock(mu_);
    return one<Credential>(fmt::format("SELECT {} FROM credentials WHERE kind = ? AND hash = ? AND "
                                       "(expires_at = 0 OR expires_at > ?)",
                                       kCredentialColumns),
                           readCredential, [&](Statement& s) {
                             s.bind(1, static_cast<int64_t>(kind)).bindBlob(2, hash).bind(3, now);
                           });
  }

  // Does not look at the number of changed rows, so an id that no longer exists is a success that
  // changes nothing. renewCredential and touchDevice behave the same way.
  Result<void> touchCredential(int64_t id, int64_t now) override {
    std::lock_guard lock(mu_);
    auto s = prepare("UPDATE credentials SET last_used_at = ? WHERE id = ?");
    if (!s) return std::unexpected(s.error());
    return s->bind(1, now).bind(2, id).run();
  }

  // Passing 0 for expiresAt makes the credential one that does not expire, by the rule in
  // credentialByHash.
  Result<void> renewCredential(int64_t id, int64_t now, int64_t expiresAt) override {
    std::lock_guard lock(mu_);
    auto s = prepare("UPDATE credentials SET last_used_at = ?, expires_at = ? WHERE id = ?");
    if (!s) return std::unexpected(s.error());
    return s->bind(1, now).bind(2, expiresAt).bind(3, id).run();
  }

  // Does not filter on expiry, so expired credentials still in the table are listed too.
  Result<std::vector<Credential>> credentialsOf(int64_t userId, CredentialKind kind) override {
    std::lock_guard lock(mu_);
    return all<Credential>(
        fmt::format("SELECT {} FROM credentials WHERE user_id = ? AND kind = ? ORDER BY id",
                    kCredentialColumns),
        readCredential,
        [&](Statement& s) { s.bind(1, userId).bind(2, static_cast<int64_t>(kind)); });
  }

  // The user id in the condition keeps one user from deleting another's credential, and the answer
  // is then the same notFound as for an id that does not exist.
  Result<void> revokeCredential(int64_t userId, int64_t credentialId) override {
    std::lock_guard lock(mu_);
    auto s = prepare("DELETE FROM credentials WHERE id = ? AND user_id = ?");
    if (!s) return std::unexpected(s.error());
    if (auto r = s->bind(1, credentialId).bind(2, userId).run(); !r) return r;
    if (db_.changes() == 0) return failAs(ErrorKind::notFound, "no such credential");
    return {};
  }

  Result<std::optional<int64_t>> takeCredential(CredentialKind kind, const TokenHash& hash,
                                                int64_t now) override {
    std::lock_guard lock(mu_);
    // One statement finds and deletes, so two takers cannot both get it.
    return oneValue(
        "DELETE FROM credentials WHERE kind = ? AND hash = ? AND (expires_at = 0 OR expires_at "
        "> ?) RETURNING user_id",
        [&](Statement& s) {
          s.bind(1, static_cast<int64_t>(kind)).bindBlob(2, hash).bind(3, now);
        });
  }

  // The hash is the primary key, so adding the same one twice is an error and does not replace the
  // first code. Note the argument order: expiresAt comes before now.
  Result<void> addConnectionCode(int64_t userId, const TokenHash& hash, int64_t expiresAt,
                                 int64_t now) override {
    std::lock_guard lock(mu_);
    auto s = prepare(
        "INSERT INTO connection_codes (hash, user_id, created_at, expires_at) VALUES (?, ?, ?, ?)");
    if (!s) return std::unexpected(s.error());
    return s->bindBlob(1, hash).bind(2, userId).bind(3, now).bind(4, expiresAt).run();
  }

  // Deletes the code as it reads it, so it works once. Unlike credentials, an expiry of 0 has no
  // special meaning here and simply counts as past. An expired code is left in the table and gives
  // an empty optional.
  Result<std::optional<int64_t>> takeConnectionCode(const TokenHash& hash, int64_t now) override {
    std::lock_guard lock(mu_);
    return oneValue(
        "DELETE FROM connection_codes WHERE hash = ? AND expires_at > ? RETURNING user_id",
        [&](Statement& s) { s.bindBlob(1, hash).bind(2, now); });
  }

  // insertDevice may delete, search and insert, so it needs the transaction around it. The
  // returned Device carries the overlay host chosen there; the one in d is ignored.
  Result<Device> addDevice(const Device& d, const TokenHash& meshToken) override {
    std::lock_guard lock(mu_);
    return inTransaction(db_, [&] { return insertDevice(d, meshToken); });
  }

  Result<std::optional<Device>> deviceById(const std::string& id) override {
    std::lock_guard lock(mu_);
    return one<Device>(fmt::format("SELECT {} FROM devices WHERE id = ?", kDeviceColumns),
                       readDevice, [&](Statement& s) { s.bind(1, id); });
  }

  Result<std::optional<Device>> deviceByMeshToken(const TokenHash& hash) override {
    std::lock_guard lock(mu_);
    return one<Device>(
        fmt::format("SELECT {} FROM devices WHERE mesh_token_hash = ?", kDeviceColumns), readDevice,
        [&](Statement& s) { s.bindBlob(1, hash); });
  }

  // A userId of 0 lists the devices of all users: the first placeholder is then equal to 0 for
  // every row. The ids SQLite assigns start at 1, so 0 does not clash with a user. The id in the
  // ordering settles ties on created_at.
  Result<std::vector<Device>> devices(int64_t userId) override {
    std::lock_guard lock(mu_);
    return all<Device>(
        fmt::format("SELECT {} FROM devices WHERE ? = 0 OR user_id = ? ORDER BY created_at, id",
                    kDeviceColumns),
        readDevice, [&](Statement& s) { s.bind(1, userId).bind(2, userId); });
  }

  Result<void> setMeshToken(const std::string& deviceId, const TokenHash& hash) override {
    std::lock_guard lock(mu_);
    return inTransaction(db_, [&]() -> Result<void> {
      auto s = prepare("UPDATE devices SET mesh_token_hash = ? WHERE id = ?");
      if (!s) return std::unexpected(s.error());
      if (auto r = s->bindBlob(1, hash).bind(2, deviceId).run(); !r) return r;
      if (db_.changes() == 0) return failAs(ErrorKind::notFound, "no device {}", deviceId);
      // The token change and the new revision commit together, so a reader cannot see one without
      // the other.
      return bumpDevicesRevision();
    });
  }

  // Leaves the devices revision alone: being seen does not count as a change to the device list.
  Result<void> touchDevice(const std::string& deviceId, int64_t now) override {
    std::lock_guard lock(mu_);
    auto s = prepare("UPDATE devices SET last_seen_at = ? WHERE id = ?");
    if (!s) return std::unexpected(s.error());
    return s->bind(1, now).bind(2, deviceId).run();
  }

  // Deleting the device also deletes its session summaries through the foreign key's cascade.
  Result<void> removeDevice(const std::string& deviceId) override {
    std::lock_guard lock(mu_);
    return inTransaction(db_, [&]() -> Result<void> {
      auto s = prepare("DELETE FROM devices WHERE id = ?");
      if (!s) return std::unexpected(s.error());
      if (auto r = s->bind(1, deviceId).run(); !r) return r;
      if (db_.changes() == 0) return failAs(ErrorKind::notFound, "no device {}", deviceId);
      return bumpDevicesRevision();
    });
  }

  Result<int64_t> devicesRevision() override {
    std::lock_guard lock(mu_);
    return scalar("SELECT value FROM revisions WHERE name = 'devices'", [](Statement&) {});
  }

  // A new pairing is stored as pending whatever p.status says, and decided_by and device_id are
  // left to the schema's defaults, 0 and an empty text.
  Result<void> addPairing(const Pairing& p, const TokenHash& pollToken) override {
    std::lock_guard lock(mu_);
    auto s = prepare(
        "INSERT INTO pairings (id, poll_hash, hostname, machine_id, os, arch, version, "
        "public_key, address, created_at, expires_at, status) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!s) return std::unexpected(s.error());
    s->bind(1, p.id)
        .bindBlob(2, pollToken)
        .bind(3, p.hostname)
        .bind(4, p.machineId)
        .bind(5, p.os)
        .bind(6, p.arch)
        .bind(7, p.version)
        .bind(8, p.publicKey)
        .bind(9, p.address)
        .bind(10, p.createdAt)
        .bind(11, p.expiresAt)
        .bind(12, static_cast<int64_t>(PairingStatus::pending));
    if (auto r = s->run(); !r) return std::unexpected(r.error().wrap("add pairing"));
    return {};
  }

  Result<std::optional<Pairing>> pairingById(const std::string& id) override {
    std::lock_guard lock(mu_);
    return one<Pairing>(fmt::format("SELECT {} FROM pairings WHERE id = ?", kPairingColumns),
                        readPairing, [&](Statement& s) { s.bind(1, id); });
  }

  Result<std::optional<TokenHash>> pairingPollHash(const std::string& id) override {
    std::lock_guard lock(mu_);
    return one<TokenHash>(
        "SELECT poll_hash FROM pairings WHERE id = ?", [](const Statement& s) { return s.blob(0); },
        [&](Statement& s) { s.bind(1, id); });
  }

  // Settles a pending pairing once. The condition on status and expiry sits in the UPDATE itself,
  // so of two decisions only the first changes the row. False means that the pairing is unknown,
  // already decided or expired, and in that case no device is added.
  Result<bool> decidePairing(const std::string& id, int64_t userId, bool approve, int64_t now,
                             const Device* device, const TokenHash& meshToken) override {
    std::lock_guard lock(mu_);
    return inTransaction(db_, [&]() -> Result<bool> {
      auto s = prepare(
          "UPDATE pairings SET status = ?, decided_by = ?, device_id = ? "
          "WHERE id = ? AND status = ? AND expires_at > ?");
      if (!s) return std::unexpected(s.error());
      auto status = approve ? PairingStatus::approved : PairingStatus::denied;
      std::string deviceId = approve && device != nullptr ? device->id : std::string();
      s->bind(1, static_cast<int64_t>(status))
          .bind(2, userId)
          .bind(3, deviceId)
          .bind(4, id)
          .bind(5, static_cast<int64_t>(PairingStatus::pending))
          .bind(6, now);
      if (auto r = s->run(); !r) return std::unexpected(r.error());
      if (db_.changes() == 0) return false;
      // The device is added only after the status change has matched. If insertDevice fails, say
      // because the key belongs to another account, the error rolls the status back and the
      // pairing is pending again.
      if (approve && device != nullptr) {
        if (auto d = insertDevice(*device, meshToken); !d) return std::unexpected(d.error());
      }
      return true;
    });
  }

  // Moves only from approved to delivered, so one call gets true and a repeat gets false, as does
  // a pairing that is pending or denied.
  Result<bool> markPairingDelivered(const std::string& id) override {
    std::lock_guard lock(mu_);
    auto s = prepare("UPDATE pairings SET status = ? WHERE id = ? AND status = ?");
    if (!s) return std::unexpected(s.error());
    s->bind(1, static_cast<int64_t>(PairingStatus::delivered))
        .bind(2, id)
        .bind(3, static_cast<int64_t>(PairingStatus::approved));
    if (auto r = s->run(); !r) return std::unexpected(r.error());
    return db_.changes() == 1;
  }

  // The bound is the exact opposite of the one in decidePairing: at now = 100 a pairing that
  // expires at 100 can no longer be decided and is dropped here. Status plays no part, so decided
  // pairings go as well. Returns how many were deleted.
  Result<int64_t> dropExpiredPairings(int64_t now) override {
    std::lock_guard lock(mu_);
    auto s = prepare("DELETE FROM pairings WHERE expires_at <= ?");
    if (!s) return std::unexpected(s.error());
    if (auto r = s->bind(1, now).run(); !r) return std::unexpected(r.error());
    return db_.changes();
  }

  // An absent setting gives an empty optional, which differs from one stored as an empty text.
  Result<std::optional<std::string>> setting(const std::string& name) override {
    std::lock_guard lock(mu_);
    return one<std::string>(
        "SELECT value FROM settings WHERE name = ?", [](const Statement& s) { return s.text(0); },
        [&](Statement& s) { s.bind(1, name); });
  }

  Result<void> setSetting(const std::string& name, const std::string& value) override {
    std::lock_guard lock(mu_);
    auto s = prepare(
        "INSERT INTO settings (name, value) VALUES (?, ?) "
        "ON CONFLICT (name) DO UPDATE SET value = excluded.value");
    if (!s) return std::unexpected(s.error());
    return s->bind(1, name).bind(2, value).run();
  }

  // Writes the whole batch or none of it: a single failure, such as a device id that does not
  // exist, undoes the rows before it. Summaries already stored but not in the batch stay, and if a
  // key comes twice the later one wins.
  Result<void> putSessionSummaries(const std::vector<SessionSummary>& summaries) override {
    std::lock_guard lock(mu_);
    return inTransaction(db_, [&]() -> Result<void> {
      auto s = prepare(
          "INSERT INTO session_summaries (device_id, session_key, summary, updated_at) "
          "VALUES (?, ?, ?, ?) ON CONFLICT (device_id, session_key) DO UPDATE SET "
          "summary = excluded.summary, updated_at = excluded.updated_at");
      if (!s) return std::unexpected(s.error());
      for (const auto& one : summaries) {
        // One prepared statement serves all rows. SQLite refuses new binds on a statement that has
        // been stepped and not reset, so the reset has to come first.
        s->reset();
        s->bind(1, one.deviceId).bind(2, one.sessionKey).bind(3, one.summaryJson);
        s->bind(4, one.updatedAt);
        if (auto r = s->run(); !r) return r;
      }
      return {};
    });
  }

  Result<std::vector<SessionSummary>> sessionSummaries(const std::string& deviceId) override {
    std::lock_guard lock(mu_);
    return all<SessionSummary>(
        "SELECT device_id, session_key, summary, updated_at FROM session_summaries "
        "WHERE device_id = ? ORDER BY session_key",
        [](const Statement& s) {
          return SessionSummary{.deviceId = s.text(0),
                                .sessionKey = s.text(1),
                                .summaryJson = s.text(2),
                                .updatedAt = s.integer(3)};
        },
        [&](Statement& s) { s.bind(1, deviceId); });
  }

 private:
  Result<Statement> prepare(std::string_view sql) {
    auto s = db_.prepare(sql);
    if (!s) return std::unexpected(s.error().wrap("prepare"));
    return s;
  }

  Result<int64_t> readVersion() {
    return scalar("PRAGMA user_version", [](Statement&) {});
  }

  // For queries where a missing row and 0 mean the same, such as a count or a version. Use
  // oneValue where the difference matters.
  template <class Bind>
  Result<int64_t> scalar(std::string_view sql, Bind&& bind) {
    auto v = oneValue(sql, bind);
    if (!v) return std::unexpected(v.error());
    return v->value_or(0);
  }

  // Keeps "no row" apart from a stored 0, which takeCredential and insertDevice rely on.
  template <class Bind>
  Result<std::optional<int64_t>> oneValue(std::string_view sql, Bind&& bind) {
    return one<int64_t>(
        sql, [](const Statement& s) { return s.integer(0); }, bind);
  }

  // Returns the first row, or an empty optional when there is none. The mutex must be held. read
  // must copy what it needs out of the statement, since the statement moves on and is finalised
  // before the value reaches the caller.
  template <class T, class Read, class Bind>
  Result<std::optional<T>> one(std::string_view sql, Read&& read, Bind&& bind) {
    auto s = prepare(sql);
    if (!s) return std::unexpected(s.error());
    // The bind callback reports nothing; a bind that failed comes back as the error of the step
    // below.
    bind(*s);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<T>();
    std::optional<T> out = read(*s);
    // Finish the statement, so that one that changes rows (DELETE … RETURNING)
    // has done its work before the answer is used.
    if (auto r = s->run(); !r) return std::unexpected(r.error());
    return out;
  }

  // Collects rows until the statement is done. No rows gives an empty vector, and an error part
  // way discards those already read, so a caller does not get a partial list.
  template <class T, class Read, class Bind>
  Result<std::vector<T>> all(std::string_view sql, Read&& read, Bind&& bind) {
    auto s = prepare(sql);
    if (!s) return std::unexpected(s.error());
    bind(*s);
    std::vector<T> out;
    for (;;) {
      auto row = s->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      out.push_back(read(*s));
    }
  }

  // To be called in the transaction that changed the devices, so that the revision moves exactly
  // when the change is kept. The row it updates is put there by the first migration.
  Result<void> bumpDevicesRevision() {
    return db_.exec("UPDATE revisions SET value = value + 1 WHERE name = 'devices'");
  }

  // Inside a transaction: a device with the same public key and owner is the
  // same machine enrolled again (a connection code always enrols anew but
  // keeps the key pair), so it gives way; one of another owner is a conflict,
  // since a WireGuard key names exactly one peer.
  Result<Device> insertDevice(const Device& d, const TokenHash& meshToken) {
    // public_key is UNIQUE, so there is at most one row. An empty optional means that the key is
    // new.
    auto owner = oneValue("SELECT user_id FROM devices WHERE public_key = ?",
                          [&](Statement& s) { s.bind(1, d.publicKey); });
    if (!owner) return std::unexpected(owner.error());
    if (*owner && **owner != d.userId) {
      return failAs(ErrorKind::conflict, "this device key belongs to another account");
    }
    // The old row must go before the insert, as the key may appear only once. Deleting it before
    // the search also frees its host number, so the device may get the same one again; its session
    // summaries go with it.
    if (*owner) {
      auto del = prepare("DELETE FROM devices WHERE public_key = ?");
      if (!del) return std::unexpected(del.error());
      if (auto r = del->bind(1, d.publicKey).run(); !r) return std::unexpected(r.error());
    }
    // The lowest free host number: 2 when it is free, else the first number
    // after a taken one that is not taken itself.
    auto host = oneValue(
        "SELECT h FROM (SELECT 2 AS h UNION ALL SELECT overlay_host + 1 FROM devices) "
        "WHERE h <= ? AND h NOT IN (SELECT overlay_host FROM devices) ORDER BY h LIMIT 1",
        [&](Statement& s) { s.bind(1, int64_t{kLastHost}); });
    // With 2, 3 and 5 taken, the candidates are 2, 3, 4 and 6; those not taken are 4 and 6, and 4
    // is chosen. With no devices the only candidate is 2.
    if (!host) return std::unexpected(host.error());
    // No row means that all numbers from 2 to 65534 are in use. If there were a gap, its lowest
    // number would be 2 or follow a taken one, and so be a candidate.
    if (!*host) return failAs(ErrorKind::conflict, "the overlay has no free address");
    // Thirteen placeholders: the twelve of kDeviceColumns in their order, then the mesh token
    // hash.
    auto s = prepare(fmt::format(
        "INSERT INTO devices ({}, mesh_token_hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        kDeviceColumns));
    if (!s) return std::unexpected(s.error());
    Device out = d;
    out.overlayHost = static_cast<uint32_t>(**host);
    s->bind(1, out.id)
        .bind(2, out.userId)
        .bind(3, out.name)
        .bind(4, out.hostname)
        .bind(5, out.machineId)
        .bind(6, out.os)
        .bind(7, out.arch)
        .bind(8, out.version)
        .bind(9, out.publicKey)
        .bind(10, int64_t{out.overlayHost})
        .bind(11, out.createdAt)
        .bind(12, out.lastSeenAt)
        .bindBlob(13, meshToken);
    if (auto r = s->run(); !r) return std::unexpected(r.error().wrap("add device"));
    if (auto r = bumpDevicesRevision(); !r) return std::unexpected(r.error());
    return out;
  }

  // Guards the connection and also what SQLite keeps per connection: the changed row count, the
  // last rowid and the open transaction. Each is read or ended under the same lock as the
  // statement it belongs to.
  std::mutex mu_;
  SqliteDb db_;
};

}  // namespace

Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path) {
  if (auto r = ensurePrivateFile(path); !r) return std::unexpected(r.error());
  auto db = SqliteDb::open(path, false, kBusyMillis);
  if (!db) return std::unexpected(db.error());
  // WAL lets readers and one writer of other processes work at once; NORMAL
  // syncing is durable in WAL mode but for the last commits before a power
  // loss, which a hub can afford (devices resend what was not kept).
  if (auto r = db->exec("PRAGMA journal_mode = WAL"); !r) {
    return std::unexpected(r.error().wrap("set WAL mode on " + path));
  }
  if (auto r = db->exec("PRAGMA synchronous = NORMAL"); !r) return std::unexpected(r.error());
  auto store = std::make_unique<SqliteStore>(std::move(*db));
  if (auto r = store->migrate(); !r) return std::unexpected(r.error().wrap(path));
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace vorby::hub
