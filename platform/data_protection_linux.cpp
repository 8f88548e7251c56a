/*
 * Encrypts and decrypts blobs with AES-256-GCM under a key file in the user's own folder. Both
 * directions load the key through read_key under one mutex, and their copy is wiped on return.
 * Protecting creates a missing key and then reads it back from disk; unprotecting fails instead.
 * The version byte is authenticated together with the ciphertext, and clear text is returned only
 * after the tag has been checked.
 */
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/backend_linux.h"
#include "platform/data_protection.h"
#include "platform/backend/file_replacement.h"
#include "platform/os_error.h"
#include "platform/backend/owner_only_files.h"
#include "platform/paths.h"

namespace mirvel::platform {

namespace {

namespace fs = std::filesystem;

constexpr uint8_t kBlobVersion = 1;
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// Keeps threads of this process from reading and creating the key at once; between processes,
// commit_if_absent decides.
std::mutex g_key_mutex;

// The key, wiped when it goes out of scope.
struct Key {
  std::array<uint8_t, kKeyBytes> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Fails, as every per-user path does, when the person has no folder of their own.
Result<fs::path> key_path(const Paths& paths) {
  auto dir = paths.user_side_dir("mirvel-protect");
  if (!dir) return std::move(dir).error();
  return *dir / "user.key";
}

// The key file must be ours alone: a regular file of the user's, readable by nobody else.
// *missing tells a key that was never made from one that cannot be used.
Status read_key(const Paths& paths, Key* key, bool* missing) {
  *missing = false;
  auto path = key_path(paths);
  if (!path) return std::move(path).error();
  // With O_NOFOLLOW a symbolic link in the key's place fails to open. The checks below look at the
  // open descriptor, so they hold for the very file that is read.
  int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return last_os_error().context("не удалось открыть ключ защиты");
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // The error is taken before close, which may change errno.
    Error e = last_os_error();
    ::close(fd);
    return std::move(e).context("не удалось открыть ключ защиты");
  }
  // A permission bit for group or others refuses the key: 0600 & 077 is 0, while 0640 & 077 is
  // 040. The size must be exactly 32 bytes.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kKeyBytes)) {
    ::close(fd);
    return Error("ключ защиты повреждён или доступен другим");
  }
  size_t done = 0;
  // A read may return fewer bytes than asked or be interrupted. An end of file before 32 bytes is
  // an error, so a partial key never counts as success.
  while (done < kKeyBytes) {
    ssize_t n = ::read(fd, key->bytes.data() + done, kKeyBytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = n < 0 ? last_os_error() : Error("ключ защиты короче положенного");
      ::close(fd);
      return std::move(e).context("не удалось прочитать ключ защиты");
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok_status();
}

// Writes a fresh key beside its place, then puts it there only if no key is there yet: a reader
// never sees half a key, and of two processes creating it at once, one key wins and both use it.
Status create_key(const Paths& paths) {
  auto path = key_path(paths);
  if (!path) return std::move(path).error();
  if (Status s = ensure_private_dir(path->parent_path()); !s) {
    return std::move(s).error().context("не удалось создать папку ключа защиты");
  }
  Key key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(kKeyBytes)) != 1) {
    return Error("не удалось получить случайные байты");
  }
  auto file = begin_file_replacement(*path, FileAccess::owner_only);
  if (!file) return std::move(file).error().context("не удалось создать ключ защиты");
  Status s = file->write(std::string_view(reinterpret_cast<const char*>(key.bytes.data()), kKeyBytes));
  if (s) s = file->finish();
  if (!s) return std::move(s).error().context("не удалось записать ключ защиты");
  // EEXIST means another process placed its key first. That counts as success and the key made
  // here is dropped, so the caller must read the file again.
  if (Status placed = file->commit_if_absent(); !placed && os_error_code(placed.error()) != EEXIST) {
    return std::move(placed).error().context("не удалось записать ключ защиты");
  }
  return ok_status();
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

Result<std::vector<uint8_t>> protect_for_user(const Paths& paths, std::span<const uint8_t> data) {
  Key key;
  {
    std::lock_guard lock(g_key_mutex);
    bool missing = false;
    Status s = read_key(paths, &key, &missing);
    // Only a missing key is created; replacing one that exists but fails the checks would make its
    // blobs impossible to open.
    if (!s && missing) {
      if (Status made = create_key(paths); !made) return std::move(made).error();
      s = read_key(paths, &key, &missing);
    }
    if (!s) return std::move(s).error();
  }
  // Five bytes of data give a blob of 1 + 12 + 5 + 16 = 34 bytes.
  std::vector<uint8_t> blob(1 + kNonceBytes + data.size() + kTagBytes);
  blob[0] = kBlobVersion;
  uint8_t* nonce = blob.data() + 1;
  uint8_t* out = nonce + kNonceBytes;
  if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) {
    return Error("не удалось получить случайные байты");
  }
  CipherCtx c;
  int len = 0, fin = 0;
  // The update with a null output feeds in the version byte as additional authenticated data: it
  // stays readable, but changing it breaks the tag. The tag can be fetched only after the final
  // step.
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, blob.data(), 1) != 1 ||
      EVP_EncryptUpdate(c.ctx, out, &len, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, out + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out + data.size()) != 1) {
    return Error("шифрование не удалось");
  }
  return blob;
}

Result<std::vector<uint8_t>> unprotect_for_user(const Paths& paths, std::span<const uint8_t> blob) {
  // The shortest blob accepted is 29 bytes, which holds empty data.
  if (blob.size() < 1 + kNonceBytes + kTagBytes) return Error("защищённые данные слишком коротки");
  if (blob[0] != kBlobVersion) return Error("неизвестный вид защищённых данных");
  Key key;
  {
    std::lock_guard lock(g_key_mutex);
    bool missing = false;
    if (Status s = read_key(paths, &key, &missing); !s) return std::move(s).error();
  }
  const uint8_t* nonce = blob.data() + 1;
  const uint8_t* in = nonce + kNonceBytes;
  // A 34-byte blob gives 34 - 1 - 12 - 16 = 5 bytes of ciphertext.
  size_t in_len = blob.size() - 1 - kNonceBytes - kTagBytes;
  std::vector<uint8_t> tag(in + in_len, in + in_len + kTagBytes);
  std::vector<uint8_t> plain(in_len);
  CipherCtx c;
  int len = 0, fin = 0;
  // The version byte must be fed in as it was when encrypting, or the tag would not match. The
  // expected tag has to be set before the final step, which does the comparison.
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, blob.data(), 1) != 1 ||
      EVP_DecryptUpdate(c.ctx, plain.data(), &len, in, static_cast<int>(in_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, plain.data() + len, &fin) != 1) {
    // The buffer may already hold decrypted bytes whose tag did not match.
    OPENSSL_cleanse(plain.data(), plain.size());
    return Error("защищённые данные не подходят к ключу");
  }
  return plain;
}

class LinuxDataProtection : public DataProtection {
public:
  explicit LinuxDataProtection(const Paths& paths) : paths_(paths) {}
  Result<std::vector<uint8_t>> protect(std::span<const uint8_t> data) override {
    return protect_for_user(paths_, data);
  }
  Result<std::vector<uint8_t>> unprotect(std::span<const uint8_t> blob) override {
    return unprotect_for_user(paths_, blob);
  }

private:
  // Not owned: the Paths given to make_data_protection must outlive this object.
  const Paths& paths_;
};

}  // namespace

std::unique_ptr<DataProtection> linux_backend::make_data_protection(const Paths& paths) {
  return std::make_unique<LinuxDataProtection>(paths);
}

}  // namespace mirvel::platform
