// The Windows API as the backend includes it: Winsock 2 before windows.h
// (else windows.h pulls in the old winsock.h), and without the API's macros
// that would rename the platform layer's DeleteFile and MessageBox methods.
#pragma once

#include <winsock2.h>
#include <windows.h>

#undef DeleteFile
#undef MessageBox
