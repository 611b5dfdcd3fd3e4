/*
 * Checks how HCI status bytes become errors and how they are read back. A status goes in through
 * ErrCommand, and the tests look at the text and at the number kept under the "hci" category;
 * AsErrCommand then recovers the byte, even from an error wrapped in another one. Some texts are
 * shared by several statuses, "Reserved" by 0x2B, 0x31 and 0x33 for example, so the code and not
 * the text tells such errors apart.
 */
#include "ble/hci/cmd/err_command.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace hci = ble::hci;

namespace {

TEST(ErrCommand, EveryStatusText) {
    const std::vector<std::pair<int, std::string>> texts = {
        {0x00, "Success"},
        {0x01, "Unknown HCI Command"},
        {0x02, "Unknown Connection Identifier"},
        {0x03, "Hardware Failure"},
        {0x04, "Page Timeou"},
        {0x05, "Authentication Failure"},
        {0x06, "PIN or Key Missing"},
        {0x07, "Memory Capacity Exceeded"},
        {0x08, "Connection Timeout"},
        {0x09, "Connection Limit Exceeded"},
        {0x0A, "Synchronous Connection Limit To A Device Exceeded"},
        {0x0B, "ACL Connection Already Exists"},
        {0x0C, "Command Disallowed"},
        {0x0D, "Connection Rejected due to Limited Resources"},
        {0x0E, "Connection Rejected Due To Security Reasons"},
        {0x0F, "Connection Rejected due to Unacceptable BD_ADDR"},
        {0x10, "Connection Accept Timeout Exceeded"},
        {0x11, "Unsupported Feature or Parameter Value"},
        {0x12, "Invalid HCI Command Parameters"},
        {0x13, "Remote User Terminated Connection"},
        {0x14, "Remote Device Terminated Connection due to Low Resources"},
        {0x15, "Remote Device Terminated Connection due to Power Off"},
        {0x16, "Connection Terminated By Local Host"},
        {0x17, "Repeated Attempts"},
        {0x18, "Pairing Not Allowed"},
        {0x19, "Unknown LMP PDU"},
        {0x1A, "Unsupported Remote Feature / Unsupported LMP Feature"},
        {0x1B, "SCO Offset Rejected"},
        {0x1C, "SCO Interval Rejected"},
        {0x1D, "SCO Air Mode Rejected"},
        {0x1E, "Invalid LMP Parameters / Invalid LL Parameters"},
        {0x1F, "Unspecified Error"},
        {0x20, "Unsupported LMP Parameter Value / Unsupported LL Parameter Value"},
        {0x21, "Role Change Not Allowed"},
        {0x22, "LMP Response Timeout / LL Response Timeout"},
        {0x23, "LMP Error Transaction Collision"},
        {0x24, "LMP PDU Not Allowed"},
        {0x25, "Encryption Mode Not Acceptable"},
        {0x26, "Link Key cannot be Changed"},
        {0x27, "Requested QoS Not Supported"},
        {0x28, "Instant Passed"},
        {0x29, "Pairing With Unit Key Not Supported"},
        {0x2A, "Different Transaction Collision"},
        {0x2B, "Reserved"},
        {0x2C, "QoS Unacceptable Parameter"},
        {0x2D, "QoS Rejected"},
        {0x2E, "Channel Classification Not Supported"},
        {0x2F, "Insufficient Security"},
        {0x30, "Parameter Out Of Mandatory Range"},
        {0x31, "Reserved"},
        {0x32, "Role Switch Pending"},
        {0x33, "Reserved"},
        {0x34, "Reserved Slot Violation"},
        {0x35, "Role Switch Failed"},
        {0x36, "Extended Inquiry Response Too Large"},
        {0x37, "Secure Simple Pairing Not Supported By Host"},
        {0x38, "Host Busy - Pairing"},
        {0x39, "Connection Rejected due to No Suitable Channel Found"},
        {0x3A, "Controller Busy"},
        {0x3B, "Unacceptable Connection Parameters"},
        {0x3C, "Directed Advertising Timeout"},
        {0x3D, "Connection Terminated due to MIC Failure"},
        {0x3E, "Connection Failed to be Established"},
        {0x3F, "MAC Connection Failed"},
        {0x40, "Coarse Clock Adjustment Rejected but Will Try to Adjust Using Clock Dragging"},
    };
    // Statuses 0x00 to 0x40 make 0x41 = 65 rows. Without this check, a row dropped from the table
    // would simply go untested.
    ASSERT_EQ(texts.size(), 65u);
    for (const auto& [status, text] : texts) {
        SCOPED_TRACE(status);
        // The bare lookup and the error object are held to the same row, so the two can't drift
        // apart.
        EXPECT_EQ(hci::ErrCommandText(uint8_t(status)), text);
        auto err = hci::ErrCommand(uint8_t(status));
        // This holds for row 0x00 too: ErrCommand(0) is a set error that reads "Success". A caller
        // therefore has to look at the status before it builds an error from it.
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text(), text);
        EXPECT_EQ(err.code("hci"), status);
    }
}

TEST(ErrCommand, OutsideTableIsUnspecified) {
    // 0x41 is the first value past the table, and 0xFF is the largest a status byte can hold.
    for (int status : {0x41, 0x99, 0xFF}) {
        SCOPED_TRACE(status);
        auto err = hci::ErrCommand(uint8_t(status));
        // Status 0x1F has this same text as its own, so 0x41 and 0x1F differ in their code alone.
        EXPECT_EQ(err.text(), "Unspecified Error");
        EXPECT_EQ(err.code("hci"), status);  // the code stays the controller's
    }
}

TEST(ErrCommand, ComparedByCode) {
    // Wrapping puts the new text and a colon in front but keeps the inner code within reach, so
    // callers can still branch on the status after context has been added.
    auto wrapped = base::Error::wrap("can't connect", hci::ErrCommand(0x0C));
    EXPECT_EQ(wrapped.text(), "can't connect: Command Disallowed");
    EXPECT_EQ(hci::AsErrCommand(wrapped), uint8_t{0x0C});
    EXPECT_EQ(hci::ErrCommand(0x0C).code(), hci::ErrCommand(0x0C).code());
    EXPECT_NE(hci::ErrCommand(0x0C).code(), hci::ErrCommand(0x02).code());

    // The text begins with "hci" but there is no code behind it, and the text is not parsed for
    // one.
    EXPECT_EQ(hci::AsErrCommand(base::Error{"hci: no response"}), std::nullopt);
    // The same number 0x0C under another category is a different error, so the category has to
    // match before the number counts.
    EXPECT_EQ(hci::AsErrCommand(base::Error{"att", base::ErrorCode{"att", 0x0C}}), std::nullopt);
    EXPECT_EQ(hci::AsErrCommand(base::Error{}), std::nullopt);
}

}  // namespace
