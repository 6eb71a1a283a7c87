// The error-number names of this system, one entry per number it defines.
#include "sys/posix/qrts_errno_id.h"

#include <cerrno>

// Every error number of the system, by its first symbolic name (aliases such
// as EWOULDBLOCK and EDEADLOCK are left out: they share a number).
#define QRTS_ERRNO_LIST(X) \
    X(EPERM) \
    X(ENOENT) \
    X(ESRCH) \
    X(EINTR) \
    X(EIO) \
    X(ENXIO) \
    X(E2BIG) \
    X(ENOEXEC) \
    X(EBADF) \
    X(ECHILD) \
    X(EAGAIN) \
    X(ENOMEM) \
    X(EACCES) \
    X(EFAULT) \
    X(ENOTBLK) \
    X(EBUSY) \
    X(EEXIST) \
    X(EXDEV) \
    X(ENODEV) \
    X(ENOTDIR) \
    X(EISDIR) \
    X(EINVAL) \
    X(ENFILE) \
    X(EMFILE) \
    X(ENOTTY) \
    X(ETXTBSY) \
    X(EFBIG) \
    X(ENOSPC) \
    X(ESPIPE) \
    X(EROFS) \
    X(EMLINK) \
    X(EPIPE) \
    X(EDOM) \
    X(ERANGE) \
    X(EDEADLK) \
    X(ENAMETOOLONG) \
    X(ENOLCK) \
    X(ENOSYS) \
    X(ENOTEMPTY) \
    X(ELOOP) \
    X(ENOMSG) \
    X(EIDRM) \
    X(ECHRNG) \
    X(EL2NSYNC) \
    X(EL3HLT) \
    X(EL3RST) \
    X(ELNRNG) \
    X(EUNATCH) \
    X(ENOCSI) \
    X(EL2HLT) \
    X(EBADE) \
    X(EBADR) \
    X(EXFULL) \
    X(ENOANO) \
    X(EBADRQC) \
    X(EBADSLT) \
    X(EBFONT) \
    X(ENOSTR) \
    X(ENODATA) \
    X(ETIME) \
    X(ENOSR) \
    X(ENONET) \
    X(ENOPKG) \
    X(EREMOTE) \
    X(ENOLINK) \
    X(EADV) \
    X(ESRMNT) \
    X(ECOMM) \
    X(EPROTO) \
    X(EMULTIHOP) \
    X(EDOTDOT) \
    X(EBADMSG) \
    X(EOVERFLOW) \
    X(ENOTUNIQ) \
    X(EBADFD) \
    X(EREMCHG) \
    X(ELIBACC) \
    X(ELIBBAD) \
    X(ELIBSCN) \
    X(ELIBMAX) \
    X(ELIBEXEC) \
    X(EILSEQ) \
    X(ERESTART) \
    X(ESTRPIPE) \
    X(EUSERS) \
    X(ENOTSOCK) \
    X(EDESTADDRREQ) \
    X(EMSGSIZE) \
    X(EPROTOTYPE) \
    X(ENOPROTOOPT) \
    X(EPROTONOSUPPORT) \
    X(ESOCKTNOSUPPORT) \
    X(EOPNOTSUPP) \
    X(EPFNOSUPPORT) \
    X(EAFNOSUPPORT) \
    X(EADDRINUSE) \
    X(EADDRNOTAVAIL) \
    X(ENETDOWN) \
    X(ENETUNREACH) \
    X(ENETRESET) \
    X(ECONNABORTED) \
    X(ECONNRESET) \
    X(ENOBUFS) \
    X(EISCONN) \
    X(ENOTCONN) \
    X(ESHUTDOWN) \
    X(ETOOMANYREFS) \
    X(ETIMEDOUT) \
    X(ECONNREFUSED) \
    X(EHOSTDOWN) \
    X(EHOSTUNREACH) \
    X(EALREADY) \
    X(EINPROGRESS) \
    X(ESTALE) \
    X(EUCLEAN) \
    X(ENOTNAM) \
    X(ENAVAIL) \
    X(EISNAM) \
    X(EREMOTEIO) \
    X(EDQUOT) \
    X(ENOMEDIUM) \
    X(EMEDIUMTYPE) \
    X(ECANCELED) \
    X(ENOKEY) \
    X(EKEYEXPIRED) \
    X(EKEYREVOKED) \
    X(EKEYREJECTED) \
    X(EOWNERDEAD) \
    X(ENOTRECOVERABLE) \
    X(ERFKILL) \
    X(EHWPOISON)

namespace {

// Evaluated during compilation from the same list that fills the table: the highest listed number
// plus one, so each listed number is a valid row index.
constexpr int errno_table_size()
{
    int max = 0;
#define QRTS_ERRNO_X(name) max = name > max ? name : max;
    QRTS_ERRNO_LIST(QRTS_ERRNO_X)
#undef QRTS_ERRNO_X
    return max + 1;
}

// One row of 20 bytes per number, terminator included. The longest listed names, such as
// EPROTONOSUPPORT, need 16. A name too long for its row stops the build, because the write past
// the row is not a constant expression.
struct ErrnoNames {
    char text[errno_table_size()][20];
};

// The assignment sits in the loop condition, so the terminator is copied before the loop ends.
// Characters outside A to Z pass unchanged: "E2BIG" becomes "e2big".
constexpr void lower_copy(char* out, const char* in)
{
    while ((*out = (*in >= 'A' && *in <= 'Z') ? (char)(*in - 'A' + 'a') : *in) != '\0') {
        out++;
        in++;
    }
}

// The braces zero the whole table first, so a number missing from the list keeps an empty row,
// which qmb_errno_id takes as having no name.
constexpr ErrnoNames make_errno_names()
{
    ErrnoNames names{};
// The two uses of name differ: as an index it expands to the number, while # keeps the symbol's
// spelling. ENOENT thus writes "enoent" into row 2.
#define QRTS_ERRNO_X(name) lower_copy(names.text[name], #name);
    QRTS_ERRNO_LIST(QRTS_ERRNO_X)
#undef QRTS_ERRNO_X
    return names;
}

constexpr ErrnoNames errno_names = make_errno_names();

}  // namespace

const char* qmb_errno_id(int error)
{
    // The range tests must come before the row is read. Zero and negative numbers are refused here
    // too, and an empty row marks a gap in the numbering.
    if (error <= 0 || error >= errno_table_size() || errno_names.text[error][0] == '\0')
        return "unknown";
    // The text lies in static read-only storage, so the caller never frees it.
    return errno_names.text[error];
}
