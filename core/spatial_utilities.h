#pragma once
// Platform result codes, their names, and small helpers shared by every subsystem.
#include <cstdint>

namespace Ondrel::KIV3 {

using QNResult = int32_t;

inline constexpr QNResult QNResult_Ok = 0;
inline constexpr QNResult QNResult_Pending = 1;
inline constexpr QNResult QNResult_Timeout = 2;
inline constexpr QNResult QNResult_Locked = 3;
inline constexpr QNResult QNResult_UnspecifiedFailure = 4;
inline constexpr QNResult QNResult_InvalidParam = 5;
inline constexpr QNResult QNResult_AllocFailed = 6;
inline constexpr QNResult QNResult_PermissionDenied = 7;
inline constexpr QNResult QNResult_NotImplemented = 8;
inline constexpr QNResult QNResult_ClientLimitExceeded = 9;
inline constexpr QNResult QNResult_PoseNotFound = 10;
inline constexpr QNResult QNResult_IncompatibleSKU = 11;
inline constexpr QNResult QNResult_PerceptionSystemNotStarted = 12;
inline constexpr QNResult QNResult_IllegalState = 13;
inline constexpr QNResult QNResult_InvalidTimestamp = 15;
inline constexpr QNResult QNResult_Unauthenticated = 16;

inline constexpr uint32_t kQNAudioResultBase = 0x9E110000u;
constexpr QNResult QNAudioCode(uint32_t offset) { return static_cast<QNResult>(kQNAudioResultBase + offset); }

inline constexpr QNResult QNAudioResult_NotImplemented = QNAudioCode(0x0);
inline constexpr QNResult QNAudioResult_HandleNotFound = QNAudioCode(0x1);
inline constexpr QNResult QNAudioResult_InvalidSampleRate = QNAudioCode(0x2);
inline constexpr QNResult QNAudioResult_InvalidBitsPerSample = QNAudioCode(0x3);
inline constexpr QNResult QNAudioResult_InvalidValidBits = QNAudioCode(0x4);
inline constexpr QNResult QNAudioResult_InvalidSampleFormat = QNAudioCode(0x5);
inline constexpr QNResult QNAudioResult_InvalidChannelCount = QNAudioCode(0x6);
inline constexpr QNResult QNAudioResult_InvalidBufferSize = QNAudioCode(0x7);
inline constexpr QNResult QNAudioResult_BufferNotReady = QNAudioCode(0x8);
inline constexpr QNResult QNAudioResult_FileNotFound = QNAudioCode(0x9);
inline constexpr QNResult QNAudioResult_FileNotRecognized = QNAudioCode(0xA);
inline constexpr QNResult QNAudioResult_ResourceNotFound = QNAudioCode(0xB);
inline constexpr QNResult QNAudioResult_ResourceDiscarded = QNAudioCode(0xC);
inline constexpr QNResult QNAudioResult_OperationUnavailable = QNAudioCode(0xD);
inline constexpr QNResult QNAudioResult_OperationNotReady = QNAudioCode(0xE);
inline constexpr QNResult QNAudioResult_InternalConfigError = QNAudioCode(0xF);

// Constant name of a result code for messages; "Unknown" for every unnamed code.
const char* LogStr(QNResult code);

// Host input samples beyond this magnitude are no audio: a filter with some
// gain would overflow on them, and the infinity it makes turns into NaN in
// the recursive filters downstream. The engine takes them as silence, like
// NaN and infinities; no sum or gain it applies comes near the float range
// from here.
inline constexpr float kLargestInputSample = 0x1p64f;

// Sets the flush-to-zero and denormals-are-zero modes of the calling thread for
// the lifetime of the object and restores the previous modes afterwards.
class ScopedFlushDenormals {
 public:
  ScopedFlushDenormals();
  ~ScopedFlushDenormals();
  ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
  ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

 private:
  unsigned int saved_csr_;
};

}  // namespace Ondrel::KIV3
