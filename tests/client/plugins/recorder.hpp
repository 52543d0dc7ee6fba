// The instrumented test plug-in's extra entries, read by the tests through DosQueryProcAddr.
#pragma once

#include <cstdint>

#define RECORDER_EXPORT __attribute__((visibility("default")))
#define RECORDER_MAX_CALLS 8192

// The arguments of one call of the line entry.
struct recorderCall {
    std::uint32_t iSizeX;
    std::uint32_t iMaxColors;
    std::uint32_t iMaxIterations;
    double dLimit;
    double dXdx;
    double dYdx;
    double dXa;
    double dYa;
};

extern "C" {
// Forgets the calls; lines get the pattern of iFill; the call with index iHoldAt and every later
// one waits until recorderRelease.
typedef void (*pFctRecorderReset)(std::uint32_t iFill, std::uint32_t iHoldAt);
// Holds the call with index iHoldAt and every later one.
typedef void (*pFctRecorderHoldAt)(std::uint32_t iHoldAt);
typedef void (*pFctRecorderRelease)();
typedef std::uint32_t (*pFctRecorderCalls)();
typedef std::uint32_t (*pFctRecorderFinished)();
typedef const recorderCall* (*pFctRecorderCallAt)(std::uint32_t i);
}
