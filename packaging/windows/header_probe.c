/* Compiled as C and as C++ in the MSVC dialect for both architectures: the
 * public headers must compile there, and the two libraries' declarations
 * must agree with the link function table and with the calling convention
 * that a 32-bit MSVC host expects (__stdcall). */
#include "ferrix.h"
#include "wirelane.h"

#if defined(_M_IX86)
typedef bool(__stdcall* StdcallLink)(const char*);
typedef void(__stdcall* StdcallRelease)(TransObject*);
typedef void(__stdcall* StdcallText)(ScanText);
static const StdcallLink stdcall_link = PLink;
static const StdcallRelease stdcall_release = ReleaseObj;
static const StdcallText stdcall_text = TextRelease;
#endif

static const LinkFunctionTable table = {
    SetPort, SetTimeOut, ClearRxData, GetError,  PLink,       OffLink, ClearRxData, Delete_File,
    Write_File, WriteData, Read_File, ReadData, ClearRxData, GetRTC, SetRTC,
};

int probe(void);
int probe(void) {
#if defined(_M_IX86)
    (void)stdcall_link;
    (void)stdcall_release;
    (void)stdcall_text;
#endif
    return table.PLink != 0;
}
