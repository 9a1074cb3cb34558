// The two fixed maps between VNError numbers and PC/SC results, the texts of PC/SC results
// for the log, and the log line of a failed PC/SC routine.
#include "TVarnoDebug.h"
#include "TVarnoPCSC.h"

namespace {

struct ErrorRow {
    VNError Error;
    uint32_t Result;
};

const ErrorRow kErrorToResult[] = {
    {0, 0},
    {2, VNSC_ERROR_INVALID_PARAMETER},
    {9, VNSC_ERROR_CALL_NOT_IMPLEMENTED},
    {13, VNSC_ERROR_NOT_SUPPORTED},
    {14, VNSC_WSAEPFNOSUPPORT},
    {15, VNSC_ERROR_INSUFFICIENT_BUFFER},
    {25, VNSC_ERROR_ALREADY_EXISTS},
    {VNE_PCSC_INVALID_HANDLE, VNSC_ERROR_INVALID_HANDLE},
    {VNE_PCSC_RESET_CARD, VNSC_W_RESET_CARD},
    {VNE_PCSC_NO_READERS, VNSC_E_NO_READERS_AVAILABLE},
    {VNE_PCSC_READER_UNAVAILABLE, VNSC_E_READER_UNAVAILABLE},
    {VNE_PCSC_NOT_READY, VNSC_E_NOT_READY},
    {VNE_PCSC_INVALID_VALUE, VNSC_E_INVALID_VALUE},
    // the card states and failures that the USB token back-end reports, carried both ways
    {VNE_NOT_READY, VNSC_E_NOT_READY},
    {VNE_PCSC_NO_SMARTCARD, VNSC_E_NO_SMARTCARD},
    {VNE_PCSC_UNPOWERED_CARD, VNSC_W_UNPOWERED_CARD},
    {VNE_PCSC_REMOVED_CARD, VNSC_W_REMOVED_CARD},
    {VNE_PCSC_NOT_TRANSACTED, VNSC_E_NOT_TRANSACTED},
    {VNE_PCSC_INTERNAL_ERROR, VNSC_ERROR_INTERNAL_ERROR},
    // a remote back-end whose connection closed: the multiplexer establishes it again
    {VNE_PCSC_CONTEXT_LOST, VNSC_E_SERVICE_STOPPED},
    // the two ends of a status-change wait that found no change, as a server of an earlier
    // version may send them
    {VNE_PCSC_TIMEOUT, VNSC_E_TIMEOUT},
    {VNE_PCSC_CANCELLED, VNSC_E_CANCELLED},
};

// Not the inverse of the first map: 4 and 0x8010002E both give 98319; SCARD_E_NOT_READY
// gives 98321 (24 of the first map arrives as 98321).
const ErrorRow kResultToError[] = {
    {0, 0},
    {VNE_PCSC_NO_READERS, 4},
    {VNE_PCSC_INVALID_HANDLE, VNSC_ERROR_INVALID_HANDLE},
    {13, VNSC_ERROR_NOT_SUPPORTED},
    {2, VNSC_ERROR_INVALID_PARAMETER},
    {9, VNSC_ERROR_CALL_NOT_IMPLEMENTED},
    {15, VNSC_ERROR_INSUFFICIENT_BUFFER},
    {25, VNSC_ERROR_ALREADY_EXISTS},
    {14, VNSC_WSAEPFNOSUPPORT},
    {VNE_PCSC_NOT_READY, VNSC_E_NOT_READY},
    {VNE_PCSC_INVALID_VALUE, VNSC_E_INVALID_VALUE},
    {VNE_PCSC_READER_UNAVAILABLE, VNSC_E_READER_UNAVAILABLE},
    {VNE_PCSC_NO_READERS, VNSC_E_NO_READERS_AVAILABLE},
    {VNE_PCSC_RESET_CARD, VNSC_W_RESET_CARD},
    {VNE_PCSC_NO_SMARTCARD, VNSC_E_NO_SMARTCARD},
    {VNE_PCSC_UNPOWERED_CARD, VNSC_W_UNPOWERED_CARD},
    {VNE_PCSC_REMOVED_CARD, VNSC_W_REMOVED_CARD},
    {VNE_PCSC_NOT_TRANSACTED, VNSC_E_NOT_TRANSACTED},
    {VNE_PCSC_INTERNAL_ERROR, VNSC_ERROR_INTERNAL_ERROR},
    // SCARD_E_SERVICE_STOPPED, SCARD_E_TIMEOUT and SCARD_E_CANCELLED are not rows: their
    // words (a remote context lost, a status-change wait that ran out or was cancelled) are
    // never sent to a client, which knows none of them. A wait that runs out or is ended by
    // the stop is answered 0 with its records (TVarnoCCIDServer_VarnoComunica); the first
    // map still takes the three words from a server that sends them.
};

struct TextRow {
    uint32_t Result;
    const char *Text;
};

const TextRow kTexts[] = {
    {0x00000000u, "SCARD_S_SUCCESS: Command successful."},
    {0x80100001u, "SCARD_F_INTERNAL_ERROR: Internal error."},
    {0x80100002u, "SCARD_E_CANCELLED: Command cancelled."},
    {0x80100003u, "SCARD_E_INVALID_HANDLE: Invalid handle."},
    {0x80100004u, "SCARD_E_INVALID_PARAMETER: Invalid parameter given."},
    {0x80100005u, "SCARD_E_INVALID_TARGET: Invalid target given."},
    {0x80100006u, "SCARD_E_NO_MEMORY: Not enough memory."},
    {0x80100007u, "SCARD_F_WAITED_TOO_LONG: Waited too long."},
    {0x80100008u, "SCARD_E_INSUFFICIENT_BUFFER: Insufficient buffer."},
    {0x80100009u, "SCARD_E_UNKNOWN_READER: Unknown reader specified."},
    {0x8010000Au, "SCARD_E_TIMEOUT: Command timeout."},
    {0x8010000Bu, "SCARD_E_SHARING_VIOLATION: Sharing violation."},
    {0x8010000Cu, "SCARD_E_NO_SMARTCARD: No smart card inserted."},
    {0x8010000Du, "SCARD_E_UNKNOWN_CARD: Unknown card."},
    {0x8010000Eu, "SCARD_E_CANT_DISPOSE: Cannot dispose handle."},
    {0x8010000Fu, "SCARD_E_PROTO_MISMATCH: Card protocol mismatch."},
    {0x80100010u, "SCARD_E_NOT_READY: Subsystem not ready."},
    {0x80100011u, "SCARD_E_INVALID_VALUE: Invalid value given."},
    {0x80100012u, "SCARD_E_SYSTEM_CANCELLED: System cancelled."},
    {0x80100013u, "SCARD_F_COMM_ERROR: RPC transport error."},
    {0x80100014u, "SCARD_F_UNKNOWN_ERROR: Unknown error."},
    {0x80100015u, "SCARD_E_INVALID_ATR: Invalid ATR."},
    {0x80100016u, "SCARD_E_NOT_TRANSACTED: Transaction failed."},
    {0x80100017u, "SCARD_E_READER_UNAVAILABLE: Reader is unavailable."},
    {0x80100019u, "SCARD_E_PCI_TOO_SMALL: PCI struct too small."},
    {0x8010001Au, "SCARD_E_READER_UNSUPPORTED: Reader is unsupported."},
    {0x8010001Bu, "SCARD_E_DUPLICATE_READER: Reader already exists."},
    {0x8010001Cu, "SCARD_E_CARD_UNSUPPORTED: Card is unsupported."},
    {0x8010001Du, "SCARD_E_NO_SERVICE: Service not available."},
    {0x8010001Eu, "SCARD_E_SERVICE_STOPPED: Service was stopped."},
    {0x80100022u, "SCARD_E_UNSUPPORTED_FEATURE: Feature not supported."},
    {0x8010002Eu, "SCARD_E_NO_READERS_AVAILABLE: Cannot find a smart card reader."},
    {0x80100065u, "SCARD_W_UNSUPPORTED_CARD: Card is not supported."},
    {0x80100066u, "SCARD_W_UNRESPONSIVE_CARD: Card is unresponsive."},
    {0x80100067u, "SCARD_W_UNPOWERED_CARD: Card is unpowered."},
    {0x80100068u, "SCARD_W_RESET_CARD: Card was reset."},
    {0x80100069u, "SCARD_W_REMOVED_CARD: Card was removed."},
    {0x8010006Au, "SCARD_W_SECURITY_VIOLATION: Access denied."},
};

}  // namespace

uint32_t TVarnoPCSCBase::VNErrorToResult(VNError Error)
{
    for (const ErrorRow &r : kErrorToResult)
        if (r.Error == Error)
            return r.Result;
    VNLOG(VNLVL_ERROR, "TVarnoPCSCBase::VNErrorToResult", "VNError=[%d] não foi mapeado\n", Error);
    return VNSC_ERROR_INTERNAL_ERROR;
}

VNError TVarnoPCSCBase::ResultToVNError(uint32_t ResultSC)
{
    for (const ErrorRow &r : kResultToError)
        if (r.Result == ResultSC)
            return r.Error;
    VNLOG(VNLVL_ERROR, "TVarnoPCSCBase::ResultToVNError", "resultSC=[%lu] não foi mapeado\n",
          (unsigned long)ResultSC);
    return VNE_SYSTEM_FAIL;
}

const char *TVarnoPCSCBase::ResultSCToText(uint32_t ResultSC)
{
    for (const TextRow &r : kTexts)
        if (r.Result == ResultSC)
            return r.Text;
    return "Unknown error";
}

VNError TVarnoPCSCBase::DebugError(const char *RoutineName, uint32_t ResultSC, VNError Result)
{
    VNLOG(VNLVL_ERROR, "TVarnoPCSCBase::DebugError",
          "Falha na rotina '%s', resultSC=[%08X: %s] result=[0x%08X]\n",
          RoutineName ? RoutineName : "", ResultSC, ResultSCToText(ResultSC), (unsigned)Result);
    if (ResultSC == VNSC_W_RESET_CARD)
        return VNE_PCSC_RESET_CARD;
    return Result;
}
