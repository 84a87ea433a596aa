/* Asks the platform whether a file's Authenticode signature holds.
 *
 *   trust_check.exe FILE
 *
 * Calls WinVerifyTrust with the generic verify action, no user interface and
 * no revocation check, and prints
 *
 *   result 0x<WinVerifyTrust's result>
 *   chain 0x<the signer's chain TrustStatus.dwErrorStatus>   (when there is one)
 *
 * on standard output, then exits 0; a usage error exits 2. The chain status
 * says what the result alone may not: whether the chain ends in a root the
 * machine trusts (0x20: an untrusted root; 0x10000: a partial chain).
 */
#include <stdio.h>
#include <stdlib.h>

#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: trust_check.exe FILE\n");
        return 2;
    }
    int length = MultiByteToWideChar(CP_ACP, 0, argv[1], -1, NULL, 0);
    WCHAR *path = malloc(sizeof(WCHAR) * (size_t)length);
    if (path == NULL || MultiByteToWideChar(CP_ACP, 0, argv[1], -1, path, length) == 0) {
        fprintf(stderr, "trust_check: cannot convert the path\n");
        return 2;
    }

    WINTRUST_FILE_INFO file = {0};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path;

    WINTRUST_DATA data = {0};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG result = WinVerifyTrust((HWND)INVALID_HANDLE_VALUE, &action, &data);
    printf("result 0x%08lx\n", (unsigned long)result);

    CRYPT_PROVIDER_DATA *provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    if (provider != NULL) {
        CRYPT_PROVIDER_SGNR *signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
        if (signer != NULL && signer->pChainContext != NULL)
            printf("chain 0x%08lx\n", (unsigned long)signer->pChainContext->TrustStatus.dwErrorStatus);
    }

    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust((HWND)INVALID_HANDLE_VALUE, &action, &data);
    fflush(stdout);
    free(path);
    return 0;
}
