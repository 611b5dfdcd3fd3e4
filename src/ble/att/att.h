// Attribute protocol opcodes and MTU bounds, shared by the client and the
// server.
#pragma once

#include <cstdint>

namespace ble::att {

inline constexpr int kDefaultMTU = 23;
inline constexpr int kMaxMTU = 515;

inline constexpr uint8_t kErrorRsp = 0x01;
inline constexpr uint8_t kMTUReq = 0x02;
inline constexpr uint8_t kMTURsp = 0x03;
inline constexpr uint8_t kFindInfoReq = 0x04;
inline constexpr uint8_t kFindInfoRsp = 0x05;
inline constexpr uint8_t kFindByTypeValueReq = 0x06;
inline constexpr uint8_t kFindByTypeValueRsp = 0x07;
inline constexpr uint8_t kReadByTypeReq = 0x08;
inline constexpr uint8_t kReadByTypeRsp = 0x09;
inline constexpr uint8_t kReadReq = 0x0A;
inline constexpr uint8_t kReadRsp = 0x0B;
inline constexpr uint8_t kReadBlobReq = 0x0C;
inline constexpr uint8_t kReadBlobRsp = 0x0D;
inline constexpr uint8_t kReadMultipleReq = 0x0E;
inline constexpr uint8_t kReadByGroupReq = 0x10;
inline constexpr uint8_t kReadByGroupRsp = 0x11;
inline constexpr uint8_t kWriteReq = 0x12;
inline constexpr uint8_t kWriteRsp = 0x13;
inline constexpr uint8_t kPrepareWriteReq = 0x16;
inline constexpr uint8_t kPrepareWriteRsp = 0x17;
inline constexpr uint8_t kExecuteWriteReq = 0x18;
inline constexpr uint8_t kExecuteWriteRsp = 0x19;
inline constexpr uint8_t kNotification = 0x1B;
inline constexpr uint8_t kIndication = 0x1D;
inline constexpr uint8_t kConfirmation = 0x1E;
inline constexpr uint8_t kWriteCmd = 0x52;

}  // namespace ble::att
