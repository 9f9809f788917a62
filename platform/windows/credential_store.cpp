/*
 * Secrets are kept as generic credentials that are looked up by service alone; the user name is
 * compared afterwards. Reading and deleting both go through the same lookup, which hands over a
 * buffer that they wipe and free before returning. Text is UTF-8 at the interface and UTF-16 in
 * the store, and blob sizes are in bytes.
 */
#include "platform/windows/credential_store.hpp"

#include <windows.h>
#include <wincred.h>

#include <fmt/format.h>

#include "core/system/windows/wide_text.hpp"

namespace vornu::platform::windows {
namespace {

using system::narrow;
using system::widen;

std::string error_text(const char* call, DWORD code) {
  return fmt::format("{} failed (os error {})", call, static_cast<unsigned long>(code));
}

// The stored credential of `service`, none when there is none; freed by CredFree.
std::expected<PCREDENTIALW, std::string> read(std::string_view service) {
  // Three outcomes: a credential the caller must free, a null pointer when the target has no
  // entry, or an error text for any other failure.
  PCREDENTIALW cred = nullptr;
  if (CredReadW(widen(service).c_str(), CRED_TYPE_GENERIC, 0, &cred)) return cred;
  DWORD e = GetLastError();
  if (e == ERROR_NOT_FOUND) return nullptr;
  return std::unexpected(error_text("CredReadW", e));
}

// The comparison is exact, including case, and an entry without a user name matches nobody, not
// even an empty user.
bool same_user(const CREDENTIALW& cred, std::string_view user) {
  return cred.UserName && narrow(cred.UserName) == user;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> CredentialManagerStore::read_secret(std::string_view service,
                                                                                           std::string_view user) {
  auto cred = read(service);
  if (!cred) return std::unexpected(cred.error());
  if (!*cred) return std::optional<std::string>();
  std::optional<std::string> out;
  if (same_user(**cred, user)) {
    const auto* text = reinterpret_cast<const wchar_t*>((*cred)->CredentialBlob);
    // The blob has no terminating NUL, so its length comes from the byte count: 12 bytes give 6
    // UTF-16 units.
    out = narrow(std::wstring_view(text, (*cred)->CredentialBlobSize / sizeof(wchar_t)));
  }
  // Wiped whether or not the user matched, and before CredFree, since the buffer can't be touched
  // after that.
  SecureZeroMemory((*cred)->CredentialBlob, (*cred)->CredentialBlobSize);
  CredFree(*cred);
  return out;
}

std::expected<void, std::string> CredentialManagerStore::write_secret(std::string_view service, std::string_view user,
                                                                      std::string_view secret) {
  std::wstring target = widen(service), name = widen(user), blob = widen(secret);
  // The limit is in bytes: at 2560, 1280 UTF-16 units still fit, and a character outside the basic
  // plane uses two of them.
  if (blob.size() * sizeof(wchar_t) > CRED_MAX_CREDENTIAL_BLOB_SIZE)
    return std::unexpected(std::string("the secret is too long for the credential store"));
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = target.data();
  cred.UserName = name.data();
  cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
  cred.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
  // Kept for this user on this machine across sign-outs, never roamed to other machines.
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  BOOL ok = CredWriteW(&cred, 0);
  // Taken at once, before a later call can change the thread's last error.
  DWORD e = ok ? 0 : GetLastError();
  SecureZeroMemory(blob.data(), blob.size() * sizeof(wchar_t));
  if (!ok) return std::unexpected(error_text("CredWriteW", e));
  return {};
}

std::expected<void, std::string> CredentialManagerStore::delete_secret(std::string_view service,
                                                                       std::string_view user) {
  auto cred = read(service);
  if (!cred) return std::unexpected(cred.error());
  if (!*cred) return {};
  const bool ours = same_user(**cred, user);
  SecureZeroMemory((*cred)->CredentialBlob, (*cred)->CredentialBlobSize);
  CredFree(*cred);
  if (!ours) return {};  // another user's entry stays
  // The entry can vanish between the lookup and this call; that counts as deleted.
  if (!CredDeleteW(widen(service).c_str(), CRED_TYPE_GENERIC, 0)) {
    DWORD e = GetLastError();
    if (e != ERROR_NOT_FOUND) return std::unexpected(error_text("CredDeleteW", e));
  }
  return {};
}

}  // namespace vornu::platform::windows
