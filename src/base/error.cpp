#include "base/error.h"

namespace base {

const Error& ErrClosed() {
    static const Error& e = Error::sentinel("closed pipe");
    return e;
}
const Error& ErrEOF() {
    static const Error& e = Error::sentinel("EOF");
    return e;
}
const Error& ErrCanceled() {
    static const Error& e = Error::sentinel("context canceled");
    return e;
}
const Error& ErrDeadline() {
    static const Error& e = Error::sentinel("context deadline exceeded");
    return e;
}

}  // namespace base
