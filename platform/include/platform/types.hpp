// Basic types of the platform layer. Handles are unsigned 32-bit values, message parameters
// and results untyped pointers, as the system expects of its platform.
#pragma once

#include <cstdint>

typedef std::uint32_t ULONG;
typedef std::int32_t LONG;
typedef std::uint16_t USHORT;
typedef std::int16_t SHORT;
typedef std::uint8_t UCHAR;
typedef std::uint8_t BYTE;
typedef char CHAR;
typedef ULONG BOOL32;
typedef ULONG BOOL;
typedef ULONG APIRET;

typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef USHORT* PUSHORT;
typedef SHORT* PSHORT;
typedef BYTE* PBYTE;
typedef char* PSZ;
typedef const char* PCSZ;
typedef char* PCH;
typedef void* PVOID;

typedef ULONG LHANDLE;
typedef LHANDLE HMTX;
typedef LHANDLE HEV;
typedef LHANDLE HMODULE;
typedef LHANDLE HFILE;
typedef LHANDLE HPIPE;
typedef LHANDLE TID;
typedef LHANDLE PID;
typedef HMTX* PHMTX;
typedef HEV* PHEV;
typedef HMODULE* PHMODULE;
typedef HFILE* PHFILE;
typedef HPIPE* PHPIPE;
typedef TID* PTID;

// A procedure address as DosQueryProcAddr returns it; cast to the real type before calling.
typedef void (*PFN)();

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define NULLHANDLE ((LHANDLE)0)
