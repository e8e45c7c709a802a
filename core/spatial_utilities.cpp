/*
 * Turns result codes into printable names and switches the calling thread's denormal handling for
 * a scope. The two name tables serve only LogStr; the scope object works on the SSE control
 * register and shares nothing with them.
 */
#include "core/spatial_utilities.h"

#include <xmmintrin.h>

namespace Ondrel::KIV3 {

namespace {

// Indexed directly by the code, so the order must follow the numeric values.
constexpr const char* kGeneralNames[] = {
    "QNResult_Ok",
    "QNResult_Pending",
    "QNResult_Timeout",
    "QNResult_Locked",
    "QNResult_UnspecifiedFailure",
    "QNResult_InvalidParam",
    "QNResult_AllocFailed",
    "QNResult_PermissionDenied",
    "QNResult_NotImplemented",
    "QNResult_ClientLimitExceeded",
    "QNResult_PoseNotFound",
    "QNResult_IncompatibleSKU",
    "QNResult_PerceptionSystemNotStarted",
    "QNResult_IllegalState",
    "QNResult_UnsupportedOperation",
    "QNResult_InvalidTimestamp",
    "QNResult_Unauthenticated",
};

constexpr const char* kAudioNames[] = {
    "QNAudioResult_NotImplemented",
    "QNAudioResult_HandleNotFound",
    "QNAudioResult_InvalidSampleRate",
    "QNAudioResult_InvalidBitsPerSample",
    "QNAudioResult_InvalidValidBits",
    "QNAudioResult_InvalidSampleFormat",
    "QNAudioResult_InvalidChannelCount",
    "QNAudioResult_InvalidBufferSize",
    "QNAudioResult_BufferNotReady",
    "QNAudioResult_FileNotFound",
    "QNAudioResult_FileNotRecognized",
    "QNAudioResult_ResourceNotFound",
    "QNAudioResult_ResourceDiscarded",
    "QNAudioResult_OperationUnavailable",
    "QNAudioResult_OperationNotReady",
    "QNAudioResult_InternalConfigError",
};

// These counts match the bounds 16 and 15 in LogStr; the order of the names is not checked.
static_assert(sizeof(kGeneralNames) / sizeof(kGeneralNames[0]) == 17);
static_assert(sizeof(kAudioNames) / sizeof(kAudioNames[0]) == 16);

}  // namespace

const char* LogStr(QNResult code) {
  if (code >= 0 && code <= 16) return kGeneralNames[code];
  // Unsigned arithmetic: the subtraction wraps instead of overflowing.
  const uint32_t audio_index = static_cast<uint32_t>(code) - kQNAudioResultBase;
  // Code 0x9E110003 gives index 3, while 17 wraps to 0x61EF0011 and falls through to "Unknown".
  if (audio_index <= 15u) return kAudioNames[audio_index];
  return "Unknown";
}

ScopedFlushDenormals::ScopedFlushDenormals() : saved_csr_(_mm_getcsr()) {
  constexpr unsigned int kFlushToZero = 0x8000u;
  constexpr unsigned int kDenormalsAreZero = 0x0040u;
  _mm_setcsr(saved_csr_ | kFlushToZero | kDenormalsAreZero);
}

// Writes back the whole register, so a rounding mode changed within the scope is undone too.
// Nested objects must end in reverse order, on the thread that made them.
ScopedFlushDenormals::~ScopedFlushDenormals() { _mm_setcsr(saved_csr_); }

}  // namespace Ondrel::KIV3
