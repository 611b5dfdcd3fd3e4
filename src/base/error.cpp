#include "base/error.h"

namespace base {

const Error& ErrClosed() {
    static const Error e{"closed pipe"};
    return e;
}
const Error& ErrEOF() {
    static const Error e{"EOF"};
    return e;
}
const Error& ErrCanceled() {
    static const Error e{"context canceled"};
    return e;
}
const Error& ErrDeadline() {
    static const Error e{"context deadline exceeded"};
    return e;
}

}  // namespace base
