// KvHResult.cpp — logging a failed HRESULT.

#include "KvHResult.h"

#include <stdint.h>

#include "../KvLog.h"

namespace Kelvra {

namespace {

// Pairs a code with its printable name; HResultName walks the table in order and returns the first
// entry whose code matches.
struct NamedResult {
    uint32_t code;
    const char* name;
};

// Kept as numbers so the table does not depend on which DirectX headers a unit includes.
const NamedResult kNames[] = {
    {0x80004001u, "E_NOTIMPL"},
    {0x80004002u, "E_NOINTERFACE"},
    {0x80004003u, "E_POINTER"},
    {0x80004005u, "E_FAIL"},
    {0x8007000Eu, "E_OUTOFMEMORY"},
    {0x80070057u, "E_INVALIDARG"},
    {0x80040154u, "REGDB_E_CLASSNOTREG"},
    {0x800401F0u, "CO_E_NOTINITIALIZED"},
    {0x8876086Cu, "D3DERR_INVALIDCALL"},
    {0x88760868u, "D3DERR_DEVICELOST"},
    {0x88760869u, "D3DERR_DEVICENOTRESET"},
    {0x8876086Au, "D3DERR_NOTAVAILABLE"},
    {0x8876017Cu, "D3DERR_OUTOFVIDEOMEMORY"},
    {0x88760827u, "D3DERR_DRIVERINTERNALERROR"},
    {0x88960001u, "XAUDIO2_E_INVALID_CALL"},
    {0x88960002u, "XAUDIO2_E_XMA_DECODER_ERROR"},
    {0x88960004u, "XAUDIO2_E_DEVICE_INVALIDATED"},
    {0x88890004u, "AUDCLNT_E_DEVICE_INVALIDATED"},
    {0x88780078u, "DSERR_NODRIVER"},
    {0x8878000Au, "DSERR_ALLOCATED"},
    {0x80070005u, "E_ACCESSDENIED"},
    {0x8007001Eu, "DIERR_INPUTLOST"},
    {0x8007000Cu, "DIERR_NOTACQUIRED"},
    {0x80040218u, "VFW_E_NOT_FOUND"},
    {0x80040265u, "VFW_E_CANNOT_RENDER"},
    {0x80040241u, "VFW_E_CANNOT_CONNECT"},
    {0x80040266u, "VFW_E_UNSUPPORTED_STREAM"},
};

}  // namespace

const char* HResultName(HRESULT hr) {
    // Compares as unsigned 32-bit, so the signed HRESULT matches the table's unsigned literals bit
    // for bit.
    const uint32_t code = static_cast<uint32_t>(hr);
    for (const NamedResult& n : kNames) {
        if (n.code == code) return n.name;
    }
    // A code missing from the table gives null, and LogFailedHResult then prints the number alone.
    return nullptr;
}

int LogFailedHResult(const char* line, HRESULT hr) {
    // The caller's own line comes first, and the code is written one tab deeper beneath it.
    LogWrite(line);
    const char* name = HResultName(hr);
    LogTabAdd();
    if (name != nullptr) {
        // The double cast keeps the bit pattern and widens it to unsigned long to match %lX, so
        // 0x80004005 prints as "HRESULT 0x80004005 (E_FAIL)".
        LogWriteFormat("HRESULT 0x%08lX (%s)", static_cast<unsigned long>(static_cast<uint32_t>(hr)),
                       name);
    } else {
        LogWriteFormat("HRESULT 0x%08lX", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    }
    // Undoes LogTabAdd so that later log lines are not nested under this one.
    LogTabSub();
    // Always -1 whatever hr was, so the caller's return value signals failure.
    return -1;
}

}  // namespace Kelvra
