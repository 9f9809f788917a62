/* Stores an API key for the program in the Credential Manager, as the program itself does:
   put_api_key SERVICE KEY (a generic credential named SERVICE, user "apiKey"). */
#include <windows.h>
#include <wincred.h>
#include <wchar.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  CREDENTIALW cred = {0};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = argv[1];
  cred.UserName = L"apiKey";
  cred.CredentialBlob = (LPBYTE)argv[2];
  cred.CredentialBlobSize = (DWORD)(wcslen(argv[2]) * sizeof(wchar_t));
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  return CredWriteW(&cred, 0) ? 0 : 1;
}
