// prim_socket: the NIF entry points, which decode and check their
// arguments, take the socket's mutexes and call the back-end slot; the
// module's load, global and socket information, commands, supports, the
// resource callbacks and the halt hook (prim_socket_nif.h).
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <unistd.h>

#include "nifs/common/prim_socket_nif.h"

// Turns runtime calls on socket terms into calls on a table of back-end function pointers. Load
// fills that table together with the global data and opens the resource type by which each later
// call finds its descriptor. A typical entry point resolves the descriptor, decodes the remaining
// arguments, and lets call_slot hold the read mutex, the write mutex or both while the slot runs.
// Opening uses the global counter mutex instead, and the option calls reach their slots without a
// descriptor mutex being taken here. An operation whose slot is empty raises notsup.
QSockData qsock_data;
// Set by load when it opens the resource type. get_desc matches terms against it, so no socket
// term can be resolved before load has got that far.
QmbNifResourceType* qsocks;
// Filled once at load, read by every call.
static QSockIoBackend io_backend;

// Expects a parameter named argc in the calling function. The arity comes from the rows of
// prim_socket_funcs, so this fires only when a row and its function disagree.
#define QSOCK_ARGC(n) QSOCK_ASSERT(argc == n)

// ---------------------------------------------------------------------------
// Argument helpers

static bool get_desc(qnif_environment_t* env, QmbNifTerm term, QSockDescriptor** descP)
{
    // Succeeds only for a resource of type qsocks. On false *descP must not be used, which is why
    // callers test this first and leave with badarg.
    return qnif_get_resource(env, term, qsocks, reinterpret_cast<void**>(descP));
}

// Integer arguments read together: 1 all read; 0 the first failure was an
// integer out of range (*bad is it); -1 some argument is no integer.
enum IntKind { INT_INT, INT_U64, INT_S64 };
// One integer to read: the term, how to read it, and where to store it. out is untyped, so the
// compiler cannot catch a mismatch: INT_INT needs an int, INT_U64 an unsigned long and INT_S64 a
// long.
struct IntArg {
    QmbNifTerm term;
    IntKind kind;
    void* out;
};
// Reads the arguments in order, but lets a non-integer anywhere outweigh an earlier range failure.
// With a number too big for int first and an atom second, the first pass sets result to 0, the
// second returns -1, and the caller reports badarg rather than a range error. The output variables
// are all filled only when the result is 1.
static int get_ints(qnif_environment_t* env, const IntArg* args, size_t n, QmbNifTerm* bad)
{
    // Assumes success and is lowered to 0 at most once.
    int result = 1;
    for (size_t i = 0; i < n; i++) {
        bool ok;
        // Each reader returns false both for a term that is no integer and for an integer that
        // does not fit, so ok alone cannot tell the two apart.
        switch (args[i].kind) {
        case INT_INT: ok = qnif_get_int(env, args[i].term, static_cast<int*>(args[i].out)); break;
        case INT_U64: ok = qnif_get_ulong(env, args[i].term, static_cast<unsigned long*>(args[i].out)); break;
        default: ok = qnif_get_long(env, args[i].term, static_cast<long*>(args[i].out)); break;
        }
        // Separates the two kinds of failure, and must come before the range branch so that a
        // non-integer is never stored in *bad.
        if (!qsock_is_integer(env, args[i].term))
            return -1;
        // The test on result keeps the first offender: if arguments 1 and 3 are both out of range,
        // *bad stays at argument 1.
        if (!ok && result == 1) {
            result = 0;
            *bad = args[i].term;
        }
    }
    // Reached only when all arguments were integers, so the result here is 1 or 0.
    return result;
}

// Maps a get_ints result other than 1 to the term the entry point returns. bad carries meaning
// only when res is 0; for -1 it is ignored and badarg is raised.
static QmbNifTerm int_failure(qnif_environment_t* env, int res, QmbNifTerm bad)
{
    return res == 0 ? qsock_make_error_integer_range(env, bad) : qnif_make_badarg(env);
}

// Raises an exception rather than returning an error tuple, so callers must return the result at
// once.
static QmbNifTerm notsup(qnif_environment_t* env) { return qnif_raise_exception(env, qsock_atom_notsup); }

// Which side of a descriptor an operation works on. Receiving, accepting, binding and listening
// take the read side, sending and connecting the write side; closing, shutdown and information
// take both.
enum Lock { LOCK_NONE, LOCK_R, LOCK_W, LOCK_RW };
// Takes the read mutex before the write mutex. Code that needs both must keep this order, since
// two threads taking them in opposite orders could each wait for the other for ever.
static void lock(QSockDescriptor* descP, Lock l)
{
    // LOCK_RW passes both tests, and LOCK_NONE passes neither, so it leaves the mutexes alone.
    if (l == LOCK_R || l == LOCK_RW)
        qnif_mutex_lock(descP->readMtx);
    if (l == LOCK_W || l == LOCK_RW)
        qnif_mutex_lock(descP->writeMtx);
}
// Must be given the same value as the matching lock call. Releases in the reverse order of
// locking.
static void unlock(QSockDescriptor* descP, Lock l)
{
    if (l == LOCK_W || l == LOCK_RW)
        qnif_mutex_unlock(descP->writeMtx);
    if (l == LOCK_R || l == LOCK_RW)
        qnif_mutex_unlock(descP->readMtx);
}

// Calls slot under the mutexes l, or raises notsup for an empty slot.
template <typename Slot, typename Call>
static QmbNifTerm call_slot(qnif_environment_t* env, QSockDescriptor* descP, Lock l, Slot slot, Call call)
{
    // Checked before locking, so the early return leaves no mutex held. slot is only compared with
    // null here; the work is done by call, which captures its own arguments.
    if (slot == nullptr)
        return notsup(env);
    // From here to the unlock there must be no early return. The slot runs with the mutexes of l
    // held, and so does each generic function in this document that is reached through it.
    lock(descP, l);
    // Both debug lines sit inside the locked region because they read the descriptor.
    QSOCK_DBG(descP, "[%d] entry\r\n", descP->sock);
    QmbNifTerm result = call();
    QSOCK_DBG(descP, "[%d] done -> %T\r\n", descP->sock, result);
    unlock(descP, l);
    return result;
}

// ---------------------------------------------------------------------------
// Information

static QmbNifTerm global_info(qnif_environment_t* env)
{
    // The keys pair by position with cnts below: a new counter needs an entry at the same place in
    // both arrays, and the three uses of 12 must change with them.
    QmbNifTerm cntKeys[] = { qsock_atom_num_cnt_bits, qsock_atom_num_sockets, qsock_atom_num_tdgrams,
        qsock_atom_num_tstreams, qsock_atom_num_tseqpkgs, qsock_atom_num_dlocal, qsock_atom_num_dinet,
        qsock_atom_num_dinet6, qsock_atom_num_pip, qsock_atom_num_ptcp, qsock_atom_num_pudp, qsock_atom_num_psctp };
    QSockData* d = &qsock_data;
    // The counters are copied to the stack under the mutex, giving one consistent snapshot. The
    // terms are built after the unlock, which keeps the time that opens are held up short.
    qnif_mutex_lock(d->cntMtx);
    // The leading 64 goes with num_cnt_bits and is a constant, not a counter kept in the global
    // data.
    QSockCounter cnts[]
        = { 64, d->numSockets, d->numTypeDGrams, d->numTypeStreams, d->numTypeSeqPkgs, d->numDomainLocal,
              d->numDomainInet, d->numDomainInet6, d->numProtoIP, d->numProtoTCP, d->numProtoUDP, d->numProtoSCTP };
    qnif_mutex_unlock(d->cntMtx);
    QmbNifTerm cntVals[12];
    for (int i = 0; i < 12; i++)
        cntVals[i] = qnif_make_ulong(env, cnts[i]);
    // Eight keys matched by position with the eight values below.
    QmbNifTerm keys[] = { qsock_atom_debug, qsock_atom_socket_debug, qsock_atom_eei, qsock_atom_use_registry,
        qsock_atom_iow, qsock_atom_counters, qsock_atom_iov_max, qsock_atom_io_backend };
    // The last value comes from the back end when it has an info slot. An absent slot gives an
    // empty map here instead of notsup, so the global information can still be read.
    QmbNifTerm vals[] = { qsock_encode_bool(d->dbg), qsock_encode_bool(d->sockDbg), qsock_encode_bool(d->eei),
        qsock_encode_bool(d->useReg), qsock_encode_bool(d->iow), qsock_make_map(env, cntKeys, cntVals, 12),
        qnif_make_int(env, d->iov_max), io_backend.info ? io_backend.info(env) : qnif_make_new_map(env) };
    // The map for the counters is nested in this one under the counters key.
    return qsock_make_map(env, keys, vals, 8);
}

// Turns a state bit mask into a list of atoms, one for each set bit that the state list names.
// Bits outside that list are dropped without notice.
static QmbNifTerm encode_states(qnif_environment_t* env, uint32_t state)
{
    QSockTArray* ta = qsock_tarray_create(8);
// QSOCK_STATE_LIST applies this macro to each of its entries, so a state added to the list is
// reported here with no further change. The name parameter is required by the list but not used.
#define QSOCK_STATE_ADD(name, bit, atom)                                                                               \
    if (state & (bit))                                                                                                 \
        qsock_tarray_add(ta, qsock_atom_##atom);
    QSOCK_STATE_LIST(QSOCK_STATE_ADD)
#undef QSOCK_STATE_ADD
    return qsock_tarray_tolist(ta, env);
}

// Walks the whole queue, so the cost grows with the number of waiting requests. The mutex guarding
// the queue must be held, or an element could go away during the walk.
static size_t queue_length(const QSockRequestQueue* q)
{
    size_t n = 0;
    for (const QSockRequestQueueElement* e = q->first; e; e = e->next)
        n++;
    return n;
}

// The request being served is held apart from the queue and is added on top: a current reader with
// two queued behind it gives 3. With no current request, only the queue counts.
static QmbNifTerm waiters(qnif_environment_t* env, const QSockRequestQueue* q, const QSockRequestor* currentP)
{
    return qnif_make_ulong(env, queue_length(q) + (currentP ? 1 : 0));
}

static QmbNifTerm socket_counters(qnif_environment_t* env, QSockDescriptor* descP)
{
    // Sized for the 16 counters that are always added plus the 8 for sendfile. add does no bounds
    // check, so a further counter needs larger arrays.
    QmbNifTerm keys[24], vals[24];
    size_t n = 0;
    // Writes key and value at the same index and then advances n, which keeps the two arrays in
    // step.
    auto add = [&](QmbNifTerm key, QSockCounter v) {
        keys[n] = key;
        vals[n++] = qnif_make_ulong(env, v);
    };
    // Read, write and accept counters are read together, so the caller has to hold both mutexes to
    // get values that belong together.
    add(qsock_atom_read_byte, descP->readByteCnt);
    add(qsock_atom_read_fails, descP->readFails);
    add(qsock_atom_read_pkg, descP->readPkgCnt);
    add(qsock_atom_read_pkg_max, descP->readPkgMax);
    add(qsock_atom_read_tries, descP->readTries);
    add(qsock_atom_read_waits, descP->readWaits);
    add(qsock_atom_write_byte, descP->writeByteCnt);
    add(qsock_atom_write_fails, descP->writeFails);
    add(qsock_atom_write_pkg, descP->writePkgCnt);
    add(qsock_atom_write_pkg_max, descP->writePkgMax);
    add(qsock_atom_write_tries, descP->writeTries);
    add(qsock_atom_write_waits, descP->writeWaits);
    add(qsock_atom_acc_success, descP->accSuccess);
    add(qsock_atom_acc_fails, descP->accFails);
    add(qsock_atom_acc_tries, descP->accTries);
    add(qsock_atom_acc_waits, descP->accWaits);
    // The sendfile counters live in a separate block that may be absent. Without it the eight keys
    // are left out of the map rather than reported as zero.
    if (const QSockSendfileCounters* s = descP->sendfileCountersP) {
        add(qsock_atom_sendfile, s->cnt);
        add(qsock_atom_sendfile_byte, s->byteCnt);
        add(qsock_atom_sendfile_fails, s->fails);
        add(qsock_atom_sendfile_max, s->max);
        add(qsock_atom_sendfile_pkg, s->pkg);
        add(qsock_atom_sendfile_pkg_max, s->pkgMax);
        add(qsock_atom_sendfile_tries, s->tries);
        add(qsock_atom_sendfile_waits, s->waits);
    }
    // Uses n, not 24, so the unfilled tail of the arrays is not read when the sendfile block is
    // missing.
    return qsock_make_map(env, keys, vals, n);
}

static QmbNifTerm socket_info(qnif_environment_t* env, QSockDescriptor* descP)
{
    // An origFD of -1 marks a socket not made from a given descriptor. Otherwise closeOnClose
    // picks the form: with origFD 7 it gives {fromfd, 7} when set and plain fromfd when not.
    QmbNifTerm ctype = descP->origFD == -1 ? qsock_atom_normal
        : descP->closeOnClose ? qnif_make_tuple(env, 2, qsock_atom_fromfd, qnif_make_int(env, descP->origFD))
                              : qsock_atom_fromfd;
    // Eleven keys matched by position with vals; the count passed to the map call has to follow
    // any change.
    QmbNifTerm keys[] = { qsock_atom_domain, qsock_atom_type, qsock_atom_protocol, qsock_atom_owner, qsock_atom_rstates,
        qsock_atom_wstates, qsock_atom_ctype, qsock_atom_counters, qsock_atom_num_readers, qsock_atom_num_writers,
        qsock_atom_num_acceptors };
    QmbNifTerm vals[] = { qsock_encode_domain(env, descP->domain), qsock_encode_type(env, descP->type),
        qnif_make_int(env, descP->protocol), descP->ctrlPid.pid, encode_states(env, descP->readState),
        encode_states(env, descP->writeState), ctype, socket_counters(env, descP),
        waiters(env, &descP->readersQ, descP->currentReaderP), waiters(env, &descP->writersQ, descP->currentWriterP),
        waiters(env, &descP->acceptorsQ, descP->currentAcceptorP) };
    return qsock_make_map(env, keys, vals, 11);
}

static QmbNifTerm nif_info(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    // Both arities share this function. Without an argument it reports on the module and touches
    // no descriptor.
    if (argc == 0)
        return global_info(env);
    QSOCK_ARGC(1);
    QSockDescriptor* descP;
    if (!get_desc(env, argv[0], &descP))
        return qnif_make_badarg(env);
    // socket_info reads states, queues and counters of both directions, so both mutexes are
    // needed.
    lock(descP, LOCK_RW);
    QmbNifTerm result = socket_info(env, descP);
    unlock(descP, LOCK_RW);
    return result;
}

// Changes a global switch at run time. The command is checked before its data, so an unknown
// command is reported as such even when the data is bad too. The data must be a boolean for the
// three commands accepted.
QmbNifTerm qsock_command(qnif_environment_t* env, QmbNifTerm command, QmbNifTerm cdata)
{
    bool b;
    if (command != qsock_atom_debug && command != qsock_atom_socket_debug && command != qsock_atom_use_registry)
        return qsock_raise_invalid(env, qnif_make_tuple(env, 2, qsock_atom_command, command));
    if (!qsock_decode_bool(cdata, &b))
        return qsock_raise_invalid(env, qnif_make_tuple(env, 2, qsock_atom_data, cdata));
    // This switch is handled apart and returns before the counter mutex is taken.
    if (command == qsock_atom_debug) {
        qsock_data.dbg = b;
        return qsock_atom_ok;
    }
    // nif_open holds this mutex while the back end opens a socket, so these two switches do not
    // change in the middle of an open.
    qnif_mutex_lock(qsock_data.cntMtx);
    // The check at the top lets only three commands through and debug has already returned, so the
    // else branch can only be use_registry.
    if (command == qsock_atom_socket_debug)
        qsock_data.sockDbg = b;
    else
        qsock_data.useReg = b;
    qnif_mutex_unlock(qsock_data.cntMtx);
    return qsock_atom_ok;
}

static QmbNifTerm nif_command(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QSOCK_ARGC(1);
    QmbNifTerm command, cdata;
    // The argument must be a map holding both keys. Their values are not looked at here; that is
    // left to the cmd slot.
    if (!qnif_is_map(env, argv[0]) || !qnif_get_map_value(env, argv[0], qsock_atom_command, &command)
        || !qnif_get_map_value(env, argv[0], qsock_atom_data, &cdata))
        return qnif_make_badarg(env);
    return io_backend.cmd ? io_backend.cmd(env, command, cdata) : notsup(env);
}

QmbNifTerm qsock_supports_0(qnif_environment_t* env)
{
    // A fixed list of feature and boolean pairs. The flags are constants, not probed at run time.
    QmbNifTerm items[] = { qnif_make_tuple(env, 2, qsock_atom_sctp, qsock_atom_false),
        qnif_make_tuple(env, 2, qsock_atom_ipv6, qsock_atom_true),
        qnif_make_tuple(env, 2, qsock_atom_local, qsock_atom_true),
        qnif_make_tuple(env, 2, qsock_atom_netns, qsock_atom_false),
        qnif_make_tuple(env, 2, qsock_atom_sendfile, qsock_atom_true) };
    return qnif_make_list_from_array(env, items, 5);
}

// [{[Name | Aliases], Number}] of the protocol database, in front of the
// protocols every system has.
static QmbNifTerm supports_protocols(qnif_environment_t* env)
{
    // The list is built by prepending, so database entries end up in reverse order of reading.
    QmbNifTerm list = qnif_make_list(env, 0);
    // getprotoent walks a process-wide cursor and returns storage that the next call may
    // overwrite. The mutex covers the walk from setprotoent to endprotoent so that two callers
    // cannot disturb each other.
    qnif_mutex_lock(qsock_data.protocolsMtx);
    // A non-zero argument asks for the database to be kept open between lookups.
    setprotoent(1);
    while (struct protoent* p = getprotoent()) {
        // The names become atoms before the next getprotoent call, so nothing refers to its
        // storage afterwards.
        QmbNifTerm names = qnif_make_list(env, 0);
        for (char** a = p->p_aliases; a && *a; a++)
            names = qnif_make_list_cell(env, qnif_make_atom(env, *a), names);
        // Added after the aliases so that the official name heads the list. A protocol with name p
        // and aliases a and b gives [p, b, a].
        names = qnif_make_list_cell(env, qnif_make_atom(env, p->p_name), names);
        list = qnif_make_list_cell(env, qnif_make_tuple(env, 2, names, qnif_make_int(env, p->p_proto)), list);
    }
    endprotoent();
    qnif_mutex_unlock(qsock_data.protocolsMtx);
    // Holds the addresses of the atom variables, not their values, so each call reads the atoms
    // that load has created.
    static const struct {
        QmbNifTerm* atom;
        int proto;
    } fixed[] = { { &qsock_atom_igmp, 2 }, { &qsock_atom_udp, 17 }, { &qsock_atom_tcp, 6 }, { &qsock_atom_ipv6, 41 },
        { &qsock_atom_ip, 0 } };
    // Counts down because each entry is prepended: the result starts with igmp, udp, tcp, ipv6 and
    // ip, then the database entries. Duplicates are not removed, so a protocol that is also in the
    // database appears twice, the fixed entry first.
    for (int i = 4; i >= 0; i--)
        list = qnif_make_list_cell(env,
            qnif_make_tuple(env, 2, qnif_make_list(env, 1, *fixed[i].atom), qnif_make_int(env, fixed[i].proto)), list);
    return list;
}

// [{Atom, Value}] of a flag table, in the reverse of its order.
static QmbNifTerm flag_pairs(qnif_environment_t* env, const QSockFlag* table, size_t length)
{
    // Also the result for a table of length 0.
    QmbNifTerm list = qnif_make_list(env, 0);
    for (size_t i = 0; i < length; i++)
        list = qnif_make_list_cell(
            env, qnif_make_tuple(env, 2, *table[i].nameP, qnif_make_int(env, table[i].flag)), list);
    return list;
}

// Answers one support question by key. The answer is always a list, and an unknown key gives an
// empty one instead of an error.
QmbNifTerm qsock_supports_1(qnif_environment_t* env, QmbNifTerm key)
{
    if (key == qsock_atom_msg_flags)
        return flag_pairs(env, qsock_msg_flags, qsock_msg_flags_length);
    if (key == qsock_atom_protocols)
        return supports_protocols(env);
    // Built like flag_pairs, but request numbers are encoded as unsigned long, so this table
    // cannot go through that helper, which encodes int.
    if (key == qsock_atom_ioctl_requests) {
        QmbNifTerm list = qnif_make_list(env, 0);
        for (size_t i = 0; i < qsock_ioctl_requests_length; i++)
            list = qnif_make_list_cell(env,
                qnif_make_tuple(
                    env, 2, *qsock_ioctl_requests[i].nameP, qnif_make_ulong(env, qsock_ioctl_requests[i].request)),
                list);
        return list;
    }
    if (key == qsock_atom_ioctl_flags)
        return flag_pairs(env, qsock_ioctl_flags, qsock_ioctl_flags_length);
    if (key == qsock_atom_options)
        return qsock_supports_options(env);
    return qnif_make_list(env, 0);
}

static QmbNifTerm nif_supports(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    // The two arities use separate slots, so a back end may fill one and leave the other empty.
    if (argc == 0)
        return io_backend.supports_0 ? io_backend.supports_0(env) : notsup(env);
    QSOCK_ARGC(1);
    return io_backend.supports_1 ? io_backend.supports_1(env, argv[0]) : notsup(env);
}

// ---------------------------------------------------------------------------
// Generic slots

QmbNifTerm qsock_listen(qnif_environment_t* env, QSockDescriptor* descP, int backlog)
{
    // The generic slots test only the read state to see whether the socket is open. nif_listen
    // comes here with the read mutex held, which covers both this test and the update below.
    if (!QSOCK_IS_OPEN(descP->readState))
        return qsock_make_error_closed(env);
    // errno is read directly after the failed call, before another library call can change it.
    if (listen(descP->sock, backlog) != 0)
        return qsock_make_error_errno(env, errno);
    // Added only once listen has succeeded, so a failed call leaves the state as it was.
    descP->readState |= QSOCK_STATE_LISTENING;
    return qsock_atom_ok;
}

// Expects how as a SHUT_ constant; nif_shutdown does the translation from atoms. The state bits
// are left unchanged.
QmbNifTerm qsock_shutdown(qnif_environment_t* env, QSockDescriptor* descP, int how)
{
    if (!QSOCK_IS_OPEN(descP->readState))
        return qsock_make_error_closed(env);
    if (shutdown(descP->sock, how) != 0)
        return qsock_make_error_errno(env, errno);
    return qsock_atom_ok;
}

static QmbNifTerm name_of(
    qnif_environment_t* env, QSockDescriptor* descP, int (*get)(int, struct sockaddr*, socklen_t*))
{
    // Shared by sockname and peername, which differ only in the system call passed as get.
    if (!QSOCK_IS_OPEN(descP->readState))
        return qsock_make_error_closed(env);
    QSockAddress addr;
    memset(&addr, 0, sizeof addr);
    // In and out value: the buffer size goes in, and the call replaces it with the length of the
    // address, which the encoder needs because its size depends on the address family.
    socklen_t len = sizeof addr;
    if (get(descP->sock, &addr.sa, &len) != 0)
        return qsock_make_error_errno(env, errno);
    QmbNifTerm a;
    qsock_encode_sockaddr(env, &addr, static_cast<int>(len), &a);
    return qsock_make_ok2(env, a);
}

// Runs under the read mutex when reached through nif_sockname.
QmbNifTerm qsock_sockname(qnif_environment_t* env, QSockDescriptor* descP) { return name_of(env, descP, getsockname); }

QmbNifTerm qsock_peername(qnif_environment_t* env, QSockDescriptor* descP) { return name_of(env, descP, getpeername); }

// ---------------------------------------------------------------------------
// The entry points

static QmbNifTerm nif_open(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QmbNifTerm result;
    // Two arguments wrap an existing file descriptor: the descriptor and an option map. Four
    // create a new socket: domain, type, protocol and an option map.
    if (argc == 2) {
        int fd;
        QmbNifTerm bad;
        IntArg a[] = { { argv[0], INT_INT, &fd } };
        int r = get_ints(env, a, 1, &bad);
        if (r != 1)
            return int_failure(env, r, bad);
        if (!qnif_is_map(env, argv[1]))
            return qnif_make_badarg(env);
        if (!io_backend.open_with_fd)
            return notsup(env);
        // There is no descriptor yet to lock, so the global counter mutex is held across the slot.
        // The back end therefore runs with cntMtx already taken, and opens follow one another.
        qnif_mutex_lock(qsock_data.cntMtx);
        result = io_backend.open_with_fd(env, fd, argv[1], &qsock_data);
        qnif_mutex_unlock(qsock_data.cntMtx);
        return result;
    }
    QSOCK_ARGC(4);
    int domain, type, protocol;
    bool raw;
    QmbNifTerm bad;
    // The protocol is checked before the domain and type. A call with both a non-integer protocol
    // and an unknown domain therefore ends in badarg.
    IntArg a[] = { { argv[2], INT_INT, &protocol } };
    int r = get_ints(env, a, 1, &bad);
    if (r != 1)
        return int_failure(env, r, bad);
    if (!qnif_is_map(env, argv[3]))
        return qnif_make_badarg(env);
    // An unknown domain or type gets an invalid result naming the argument, unlike the badarg for
    // a wrong kind of term.
    if (!qsock_decode_domain(env, argv[0], &domain, &raw))
        return qsock_make_invalid(env, qsock_atom_domain);
    if (!qsock_decode_type(env, argv[1], &type))
        return qsock_make_invalid(env, qsock_atom_type);
    if (!io_backend.open_plain)
        return notsup(env);
    // Locked only after all decoding, so none of the returns above can leave the mutex held.
    qnif_mutex_lock(qsock_data.cntMtx);
    result = io_backend.open_plain(env, domain, type, protocol, argv[3], &qsock_data);
    qnif_mutex_unlock(qsock_data.cntMtx);
    return result;
}

static QmbNifTerm nif_bind(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QSOCK_ARGC(2);
    QSockDescriptor* descP;
    QSockAddress addr;
    socklen_t len;
    if (!get_desc(env, argv[0], &descP))
        return qnif_make_badarg(env);
    // Decoded into a local variable before locking. The slot gets a pointer to it that is valid
    // only until this function returns.
    if (!qsock_decode_sockaddr(env, argv[1], &addr, &len))
        return qsock_make_invalid(env, qsock_atom_sockaddr);
    return call_slot(env, descP, LOCK_R, io_backend.bind, [&] { return io_backend.bind(env, descP, &addr, len); });
}

static QmbNifTerm nif_connect(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QSockDescriptor* descP;
    if (!get_desc(env, argv[0], &descP))
        return qnif_make_badarg(env);
    // The one-argument form passes undefined for the reference and a null address of length 0, so
    // one slot serves both forms and can tell them apart.
    if (argc == 1)
        return call_slot(env, descP, LOCK_W, io_backend.connect,
            [&] { return io_backend.connect(env, descP, argv[0], qsock_atom_undefined, nullptr, 0); });
    QSOCK_ARGC(3);
    QSockAddress addr;
    socklen_t len;
    // The three-argument form takes the reference before the address, and a bad reference is
    // reported first.
    if (!qnif_is_ref(env, argv[1]))
        return qnif_make_badarg(env);
    if (!qsock_decode_sockaddr(env, argv[2], &addr, &len))
        return qsock_make_invalid(env, qsock_atom_sockaddr);
    // Connecting uses the write side, as sending does, and so does its cancel in nif_cancel.
    return call_slot(env, descP, LOCK_W, io_backend.connect,
        [&] { return io_backend.connect(env, descP, argv[0], argv[1], &addr, len); });
}

static QmbNifTerm nif_listen(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QSOCK_ARGC(2);
    QSockDescriptor* descP;
    int backlog;
    QmbNifTerm bad;
    if (!get_desc(env, argv[0], &descP))
        return qnif_make_badarg(env);
    IntArg a[] = { { argv[1], INT_INT, &backlog } };
    int r = get_ints(env, a, 1, &bad);
    if (r != 1)
        return int_failure(env, r, bad);
    // The read mutex is required by the generic qsock_listen, which alters readState.
    return call_slot(env, descP, LOCK_R, io_backend.listen, [&] { return io_backend.listen(env, descP, backlog); });
}

static QmbNifTerm nif_accept(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QSOCK_ARGC(2);
    QSockDescriptor* descP;
    if (!get_desc(env, argv[0], &descP))
        return qnif_make_badarg(env);
    // Accepting shares the read mutex with receiving. The socket term is passed along with the
    // descriptor it resolves to.
    return call_slot(
        env, descP, LOCK_R, io_backend.accept, [&] { return io_backend.accept(env, descP, argv[0], argv[1]); });
}

// Socket, SendRef (a reference), Data (an iolist), Flags.
static bool send_args(qnif_environment_t* env, QmbNifTerm sock, QmbNifTerm ref, QmbNifTerm data, QmbNifTerm flags,
    QSockDescriptor** descP, QmbNifBinary* bin, int* f, QmbNifTerm* failure)
{
    QmbNifTerm bad;
    // Tests run left to right and stop at the first failure, so *descP and *bin are both filled
    // only if all three pass.
    if (!get_desc(env, sock, descP) || !qnif_is_ref(env, ref) || !qnif_inspect_iolist_as_binary(env, data, bin)) {
        *failure = qnif_make_badarg(env);
        return false;
    }
    // Flags come last, so a range error is reported only when the other arguments are well formed.
    // On false the caller returns *failure unchanged.
    IntArg a[] = { { flags, INT_INT, f } };
    int r = get_ints(env, a, 1, &bad);
    if (r != 1) {
        *failure = int_failure(env, r, bad);
        return false;
    }
    return true;
}

static QmbNifTerm nif_send(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QSOCK_ARGC(4);
    QSockDescriptor* descP;
    QmbNifBinary bin;
    int flags;
    QmbNifTerm failure;
    // send_args takes the reference before the data, while the call itself has data, flags and
    // then the reference. That is why the indexes here are 0, 3, 1, 2.
    if (!send_args(env, argv[0], argv[3], argv[1], argv[2], &descP, &bin, &flags, &failure))
        return failure;
    return call_slot(env, descP, LOCK_W, io_backend.send,
        [&] { return io_backend.send(env, descP, argv[0], argv[3], &bin, flags); });
}

static QmbNifTerm nif_sendto(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QSOCK_ARGC(5);
    QSockDescriptor* descP;
    QmbNifBinary bin;
    int flags;
    QmbNifTerm failure;
    QSockAddress addr;
    socklen_t len;
    // The destination sits at index 2, which moves flags to 3 and the reference to 4 compared with
    // nif_send.
    if (!send_args(env, argv[0], argv[4], argv[1], argv[3], &descP, &bin, &flags, &failure))
        return failure;
    // Decoded after the shared arguments, so their errors are reported ahead of a bad address.
    if (!qsock_decode_sockaddr(env, argv[2], &addr, &len))
        return qsock_make_invalid(env, qsock_atom_sockaddr);
    return call_slot(env, descP, LOCK_W, io_backend.sendto,
        [&] { return io_backend.sendto(env, descP, argv[0], argv[4], &bin, flags, &addr, len); });
}

static QmbNifTerm nif_sendmsg(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QSOCK_ARGC(5);
    QSockDescriptor* descP;
    int flags;
    QmbNifTerm bad;
    // The message must be a map, but its contents and the last argument go to the slot undecoded.
    if (!get_desc(env, argv[0], &descP) || !qnif_is_ref(env, argv[3]) || !qnif_is_map(env, argv[1]))
        return qnif_make_badarg(env);
    IntArg a[] = { { argv[2], INT_INT, &flags } };
    int r = get_ints(env, a, 1, &bad);
    if (r != 1)
        return int_failure(env, r, bad);
    return call_slot(env, descP, LOCK_W, io_backend.sendmsg,
        [&] { return io_backend.sendmsg(env, descP, argv[0], argv[3], argv[1], flags, argv[4], &qsock_data); });
}

static QmbNifTerm nif_sendv(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QSOCK_ARGC(3);
    QSockDescriptor* descP;
    // The data in argv[1] is not checked here; the slot receives the term as it came.
    if (!get_desc(env, argv[0], &descP) || !qnif_is_ref(env, argv[2]))
        return qnif_make_badarg(env);
    return call_slot(env, descP, LOCK_W, io_backend.sendv,
        [&] { return io_backend.sendv(env, descP, argv[0], argv[2], argv[1], &qsock_data); });
}

static QmbNifTerm nif_sendfile(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QSockDescriptor* descP;
    if (!get_desc(env, argv[0], &descP))
        return qnif_make_badarg(env);
    // The argument count selects one of three slots: 1 for the deferred close, 4 to continue and 5
    // to start a transfer. All three take the write mutex.
    if (argc == 1)
        return call_slot(env, descP, LOCK_W, io_backend.sendfile_deferred_close,
            [&] { return io_backend.sendfile_deferred_close(env, descP); });
    QSOCK_ASSERT(argc == 4 || argc == 5);
    long offset;
    unsigned long count;
    QmbNifTerm bad;
    if (!qnif_is_ref(env, argv[1]))
        return qnif_make_badarg(env);
    // The offset is signed and the count unsigned, so a negative count is an integer out of range
    // and is reported that way, while a negative offset gets through to the slot.
    IntArg a[] = { { argv[2], INT_S64, &offset }, { argv[3], INT_U64, &count } };
    int r = get_ints(env, a, 2, &bad);
    if (r != 1)
        return int_failure(env, r, bad);
    // The continuing form is the starting form without its last argument, so it can leave before
    // argv[4] is touched; with four arguments that element does not exist.
    if (argc == 4)
        return call_slot(env, descP, LOCK_W, io_backend.sendfile_cont,
            [&] { return io_backend.sendfile_cont(env, descP, argv[0], argv[1], offset, count); });
    if (!qnif_is_ref(env, argv[4]))
        return qnif_make_badarg(env);
    return call_slot(env, descP, LOCK_W, io_backend.sendfile_start,
        [&] { return io_backend.sendfile_start(env, descP, argv[0], argv[1], offset, count, argv[4]); });
}

static bool recv_ref(qnif_environment_t* env, QmbNifTerm ref)
{
    // Receiving accepts the atom zero where sending insists on a reference. The slot gets the term
    // itself and can tell the two apart.
    return qnif_is_ref(env, ref) || ref == qsock_atom_zero;
}

// recv and recvfrom: Socket, Length, Flags, RecvRef.
static QmbNifTerm recv_common(qnif_environment_t* env, int argc, const QmbNifTerm argv[], bool from)
{
    QSOCK_ARGC(4);
    QSockDescriptor* descP;
    unsigned long len;
    int flags;
    QmbNifTerm bad;
    if (!get_desc(env, argv[0], &descP) || !recv_ref(env, argv[3]))
        return qnif_make_badarg(env);
    // The length is unsigned: a negative one gives a range error, as does a flags value that does
    // not fit an int.
    IntArg a[] = { { argv[1], INT_U64, &len }, { argv[2], INT_INT, &flags } };
    int r = get_ints(env, a, 2, &bad);
    if (r != 1)
        return int_failure(env, r, bad);
    // The two slots share one signature, so one variable can hold either. It serves both for the
    // null check in call_slot and for the call.
    auto slot = from ? io_backend.recvfrom : io_backend.recv;
    return call_slot(env, descP, LOCK_R, slot, [&] { return slot(env, descP, argv[0], argv[3], len, flags); });
}

static QmbNifTerm nif_recv(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return recv_common(env, argc, argv, false);
}

static QmbNifTerm nif_recvfrom(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    return recv_common(env, argc, argv, true);
}

static QmbNifTerm nif_recvmsg(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QSOCK_ARGC(5);
    QSockDescriptor* descP;
    unsigned long bufSz, ctrlSz;
    int flags;
    QmbNifTerm bad;
    if (!get_desc(env, argv[0], &descP) || !recv_ref(env, argv[4]))
        return qnif_make_badarg(env);
    // Buffer size, control size and flags are read together, so if several are out of range the
    // leftmost is reported, while a non-integer among them still gives badarg.
    IntArg a[] = { { argv[1], INT_U64, &bufSz }, { argv[2], INT_U64, &ctrlSz }, { argv[3], INT_INT, &flags } };
    int r = get_ints(env, a, 3, &bad);
    if (r != 1)
        return int_failure(env, r, bad);
    return call_slot(env, descP, LOCK_R, io_backend.recvmsg,
        [&] { return io_backend.recvmsg(env, descP, argv[0], argv[4], bufSz, ctrlSz, flags); });
}

static QmbNifTerm nif_close(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QSOCK_ARGC(1);
    QSockDescriptor* descP;
    if (!get_desc(env, argv[0], &descP))
        return qnif_make_badarg(env);
    // Closing affects readers and writers alike, so both mutexes are held and no other operation
    // that goes through call_slot with a mutex can be inside its slot meanwhile.
    return call_slot(env, descP, LOCK_RW, io_backend.close, [&] { return io_backend.close(env, descP); });
}

static QmbNifTerm nif_finalize_close(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QSOCK_ARGC(1);
    QSockDescriptor* descP;
    if (!get_desc(env, argv[0], &descP))
        return qnif_make_badarg(env);
    // The second step of closing has its own slot, and its row in the function table is marked for
    // a dirty I/O scheduler, unlike that of nif_close.
    return call_slot(env, descP, LOCK_RW, io_backend.fin_close, [&] { return io_backend.fin_close(env, descP); });
}

static QmbNifTerm nif_shutdown(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QSOCK_ARGC(2);
    QSockDescriptor* descP;
    if (!get_desc(env, argv[0], &descP))
        return qnif_make_badarg(env);
    int how;
    // Atoms are compared directly as terms. Anything but the three known ones raises an invalid
    // exception that carries the offending term.
    if (argv[1] == qsock_atom_read)
        how = SHUT_RD;
    else if (argv[1] == qsock_atom_write)
        how = SHUT_WR;
    else if (argv[1] == qsock_atom_read_write)
        how = SHUT_RDWR;
    else
        return qsock_raise_invalid(env, qnif_make_tuple(env, 2, qsock_atom_how, argv[1]));
    return call_slot(env, descP, LOCK_RW, io_backend.shutdown, [&] { return io_backend.shutdown(env, descP, how); });
}

// The option level: kiv, socket or a native level number.
static int get_level(qnif_environment_t* env, QmbNifTerm term, int* level, QmbNifTerm* bad)
{
    // Returns the same codes as get_ints, so callers can hand the result to int_failure. The atom
    // kiv must be dealt with before the call: here it would count as a non-integer and give -1.
    if (term == qsock_atom_socket) {
        *level = SOL_SOCKET;
        return 1;
    }
    IntArg a[] = { { term, INT_INT, level } };
    return get_ints(env, a, 1, bad);
}

static QmbNifTerm nif_setopt(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QSOCK_ARGC(5);
    QSockDescriptor* descP;
    int native, opt, level;
    QmbNifTerm bad;
    // The native flag is read directly, not through get_ints, so one that is too large gives
    // badarg and not a range error.
    if (!get_desc(env, argv[0], &descP) || !qnif_get_int(env, argv[4], &native))
        return qnif_make_badarg(env);
    IntArg a[] = { { argv[2], INT_INT, &opt } };
    int r = get_ints(env, a, 1, &bad);
    if (r != 1)
        return int_failure(env, r, bad);
    // Tested before get_level, which knows only the atom socket. This level has its own slot and
    // cannot be combined with a non-zero native flag.
    if (argv[1] == qsock_atom_kiv) {
        if (native != 0)
            return qnif_make_badarg(env);
        // The option slots are called directly, with no descriptor mutex held, unlike those that
        // go through call_slot. An option slot must not assume that either is taken.
        return io_backend.setopt_kiv ? io_backend.setopt_kiv(env, descP, opt, argv[3]) : notsup(env);
    }
    if ((r = get_level(env, argv[1], &level, &bad)) != 1)
        return int_failure(env, r, bad);
    // Any non-zero value selects the native slot; it receives the same arguments as the ordinary
    // one.
    if (native)
        return io_backend.setopt_native ? io_backend.setopt_native(env, descP, level, opt, argv[3]) : notsup(env);
    return io_backend.setopt ? io_backend.setopt(env, descP, level, opt, argv[3]) : notsup(env);
}

static QmbNifTerm nif_getopt(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QSOCK_ASSERT(argc == 3 || argc == 4);
    QSockDescriptor* descP;
    int opt, level;
    QmbNifTerm bad;
    if (!get_desc(env, argv[0], &descP))
        return qnif_make_badarg(env);
    IntArg a[] = { { argv[2], INT_INT, &opt } };
    int r = get_ints(env, a, 1, &bad);
    if (r != 1)
        return int_failure(env, r, bad);
    // Only the three-argument form knows this level. With four arguments the atom goes on to
    // get_level, is no integer, and ends in badarg.
    if (argc == 3 && argv[1] == qsock_atom_kiv)
        return io_backend.getopt_kiv ? io_backend.getopt_kiv(env, descP, opt) : notsup(env);
    if ((r = get_level(env, argv[1], &level, &bad)) != 1)
        return int_failure(env, r, bad);
    // The fourth argument is what marks a native read, and it is passed to the slot as it is.
    if (argc == 3)
        return io_backend.getopt ? io_backend.getopt(env, descP, level, opt) : notsup(env);
    return io_backend.getopt_native ? io_backend.getopt_native(env, descP, level, opt, argv[3]) : notsup(env);
}

static QmbNifTerm nif_sockname(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QSOCK_ARGC(1);
    QSockDescriptor* descP;
    if (!get_desc(env, argv[0], &descP))
        return qnif_make_badarg(env);
    return call_slot(env, descP, LOCK_R, io_backend.sockname, [&] { return io_backend.sockname(env, descP); });
}

static QmbNifTerm nif_peername(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QSOCK_ARGC(1);
    QSockDescriptor* descP;
    if (!get_desc(env, argv[0], &descP))
        return qnif_make_badarg(env);
    return call_slot(env, descP, LOCK_R, io_backend.peername, [&] { return io_backend.peername(env, descP); });
}

static QmbNifTerm nif_ioctl(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QSOCK_ASSERT(argc >= 2 && argc <= 4);
    QSockDescriptor* descP;
    unsigned long req;
    // The request is read directly, so a negative or oversized number gives badarg here rather
    // than a range error.
    if (!get_desc(env, argv[0], &descP) || !qnif_get_ulong(env, argv[1], &req))
        return qnif_make_badarg(env);
    // The open test is inside the lambda so that it runs under the read mutex, together with the
    // slot call. Tested outside, the socket could be closed in between.
    auto call = [&]() -> QmbNifTerm {
        if (!QSOCK_IS_OPEN(descP->readState))
            return qsock_make_error_closed(env);
        if (argc == 2)
            return io_backend.ioctl_2(env, descP, req);
        if (argc == 3)
            return io_backend.ioctl_3(env, descP, req, argv[2]);
        return io_backend.ioctl_4(env, descP, req, argv[2], argv[3]);
    };
    // Checks the same slot that the lambda will choose for this argc. The two selections must stay
    // in step, or the lambda could call a null pointer.
    bool have = argc == 2 ? io_backend.ioctl_2 != nullptr
        : argc == 3       ? io_backend.ioctl_3 != nullptr
                          : io_backend.ioctl_4 != nullptr;
    // The address of the lambda only stands for a filled slot: call_slot compares it with null and
    // never calls through it.
    return call_slot(env, descP, LOCK_R, have ? &call : nullptr, call);
}

static QmbNifTerm nif_cancel(qnif_environment_t* env, int argc, const QmbNifTerm argv[])
{
    QSOCK_ARGC(3);
    QSockDescriptor* descP;
    if (!get_desc(env, argv[0], &descP) || !qnif_is_atom(env, argv[1]) || !qnif_is_ref(env, argv[2]))
        return qnif_make_badarg(env);
    QmbNifTerm op = argv[1], opRef = argv[2];
    const char* name = nullptr;
    // Room for 15 characters and the terminator, while the longest name compared below has 8. If
    // the name cannot be fetched, name stays null and the call falls through to the end.
    char buf[16];
    if (qnif_get_atom(env, op, buf, sizeof buf, QMB_NIF_LATIN1) > 0)
        name = buf;
    // Each cancel takes the mutex that the operation itself takes, so it cannot run in the middle
    // of the slot it is meant to cancel.
    if (name && strcmp(name, "connect") == 0)
        return call_slot(env, descP, LOCK_W, io_backend.cancel_connect,
            [&] { return io_backend.cancel_connect(env, descP, opRef); });
    if (name && strcmp(name, "accept") == 0)
        return call_slot(env, descP, LOCK_R, io_backend.cancel_accept,
            [&] { return io_backend.cancel_accept(env, descP, argv[0], opRef); });
    // The five ways of sending share one cancel slot, as they share the write side.
    if (name
        && (strcmp(name, "send") == 0 || strcmp(name, "sendto") == 0 || strcmp(name, "sendmsg") == 0
            || strcmp(name, "sendv") == 0 || strcmp(name, "sendfile") == 0))
        return call_slot(env, descP, LOCK_W, io_backend.cancel_send,
            [&] { return io_backend.cancel_send(env, descP, argv[0], opRef); });
    // Likewise the three ways of receiving, on the read side.
    if (name && (strcmp(name, "recv") == 0 || strcmp(name, "recvfrom") == 0 || strcmp(name, "recvmsg") == 0))
        return call_slot(env, descP, LOCK_R, io_backend.cancel_recv,
            [&] { return io_backend.cancel_recv(env, descP, argv[0], opRef); });
    // An unknown operation is judged by the socket state: badarg while it is open, the closed
    // error otherwise. The state is copied under the mutexes and the answer built after releasing
    // them.
    lock(descP, LOCK_RW);
    bool open = QSOCK_IS_OPEN(descP->readState);
    unlock(descP, LOCK_RW);
    return open ? qnif_make_badarg(env) : qsock_make_error_closed(env);
}

// ---------------------------------------------------------------------------
// Resource callbacks

static void socket_stop(qnif_environment_t* env, void* obj, int fd, int is_direct_call)
{
    (void)fd;
    // Must come before locking. A direct call runs on the thread that asked for the stop, and if
    // that happens inside a slot such as close, this thread already holds both mutexes.
    if (is_direct_call)
        return;
    QSockDescriptor* descP = static_cast<QSockDescriptor*>(obj);
    lock(descP, LOCK_RW);
    QSOCK_DBG(descP, "[%d] stop: ctrl %T closer %T\r\n", descP->sock, descP->ctrlPid.pid, descP->closerPid.pid);
    // The callbacks pass over an empty slot in silence, since there is no caller to whom notsup
    // could be raised.
    if (io_backend.stop)
        io_backend.stop(env, descP);
    unlock(descP, LOCK_RW);
}

static void socket_down(qnif_environment_t* env, void* obj, QmbNifPid* pid, QmbNifMonitor* mon)
{
    QSockDescriptor* descP = static_cast<QSockDescriptor*>(obj);
    // Both mutexes, since the process that went down may have requests waiting in either
    // direction.
    lock(descP, LOCK_RW);
    if (io_backend.down)
        io_backend.down(env, descP, pid, mon);
    unlock(descP, LOCK_RW);
}

static void socket_dtor(qnif_environment_t* env, void* obj)
{
    QSockDescriptor* descP = static_cast<QSockDescriptor*>(obj);
    lock(descP, LOCK_RW);
    if (io_backend.dtor)
        io_backend.dtor(env, descP);
    unlock(descP, LOCK_RW);
    // Must follow the unlock, because unlock reads the mutex pointers out of the descriptor.
    qsock_dealloc_descriptor(env, descP);
}

static void on_halt(void* priv)
{
    // Registered by load, which also fills the table this reads.
    if (io_backend.finish)
        io_backend.finish(priv);
}

// ---------------------------------------------------------------------------
// Load

static int load(qnif_environment_t* env, void** priv_data, QmbNifTerm load_info)
{
    (void)priv_data;
    // Comes first because the map lookups below, and the back end after them, use these atoms.
    qsock_make_atoms(env);
    QSockData* d = &qsock_data;
    // The registry process is the one required entry. Without it the pid is set to undefined and
    // the non-zero return makes the load fail.
    if (!qnif_is_map(env, load_info) || !qsock_extract_pid_from_map(env, load_info, qsock_atom_registry, &d->regPid)) {
        qnif_set_pid_undefined(&d->regPid);
        return 1;
    }
    // The last argument is the default when the key is missing: the registry is on and iow off.
    d->useReg = qsock_get_bool_from_map(env, load_info, qsock_atom_use_registry, true);
    d->iow = qsock_get_bool_from_map(env, load_info, qsock_atom_iow, false);
    d->eei = 1;

    QmbNifTerm v;
    char* filename = nullptr;
    QmbNifBinary bin;
    if (qnif_get_map_value(env, load_info, qsock_atom_debug_filename, &v) && qnif_inspect_binary(env, v, &bin)) {
        QSOCK_ASSERT((filename = (char*)qnif_alloc(bin.size + 1)) != NULL);
        memcpy(filename, bin.data, bin.size);
        // A binary has no terminator, hence the extra byte in the allocation. For a 5-byte name, 6
        // bytes are allocated and index 5 gets the zero.
        filename[bin.size] = 0;
    }
    // filename is null when no usable name was given. If this fails, both debug flags keep their
    // zero-initialised value and the entries in the map are ignored.
    if (qsock_dbg_init(filename)) {
        d->dbg = qsock_get_bool_from_map(env, load_info, qsock_atom_debug, false);
        d->sockDbg = qsock_get_bool_from_map(env, load_info, qsock_atom_socket_debug, false);
    }
    qnif_free(filename);

    // Created before the back end starts, which is handed d and may start using these mutexes.
    d->protocolsMtx = qnif_mutex_create(const_cast<char*>("qsock.protocols"));
    d->cntMtx = qnif_mutex_create(const_cast<char*>("qsock.gcnt"));
    // The tables are put in order once, during load, before any entry point can be called to use
    // them.
    qsock_sort_option_tables();
    qsock_sort_cmsg_tables();
    d->iov_max = static_cast<int>(sysconf(_SC_IOV_MAX));
    // sysconf gives -1 when it has no limit to report, which this does not accept.
    QSOCK_ASSERT(d->iov_max > 0);

    // Used when the processor count cannot be read. Otherwise the default is twice the online
    // count, so 8 processors give 16 threads. A value in the load map replaces either one.
    unsigned numThreads = 2;
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 0)
        numThreads = static_cast<unsigned>(2 * n);
    numThreads = qsock_get_uint_from_map(env, load_info, qsock_atom_io_num_threads, numThreads);

    // The table must be filled before its init slot is tested. A back end without init is accepted
    // as it is.
    qssio_fill_backend(&io_backend);
    if (io_backend.init && io_backend.init(numThreads, d) != 0) {
        qsock_error_msg("Failed initiating I/O backend");
        return 1;
    }

    QmbNifResourceTypeInit init = {};
    init.dtor = socket_dtor;
    init.stop = socket_stop;
    init.down = socket_down;
    // Tells the runtime how many callbacks of the structure are set: dtor, stop and down.
    init.members = 3;
    int tried;
    qsocks = qnif_open_resource_type_x(env, "sockets", &init, QMB_NIF_RT_CREATE, &tried);
    if (qsocks == nullptr) {
        qsock_error_msg("Failed open qsock resource type\r\n");
        return 1;
    }
    // A failure here fails the load, since the back end would not be told to finish at halt.
    int res = qnif_set_option(env, QMB_NIF_OPT_ON_HALT, on_halt);
    if (res != 0) {
        qsock_error_msg("Failed installing 'on-halt' callback function (%d)\r\n", res);
        return 1;
    }
    // Only logged on failure: the module loads and works without the delay.
    res = qnif_set_option(env, QMB_NIF_OPT_DELAY_HALT);
    if (res != 0)
        qsock_error_msg("Failed enable 'on-halt' delay (%d)\r\n", res);
    return 0;
}

// Sets the slots whose work is the same for any back end. A back end with its own version of one
// of them must store it after this call, or it is overwritten. Slots not named here keep what they
// hold.
void qsock_fill_generic_slots(QSockIoBackend* io)
{
    io->cmd = qsock_command;
    io->supports_0 = qsock_supports_0;
    io->supports_1 = qsock_supports_1;
    io->listen = qsock_listen;
    io->shutdown = qsock_shutdown;
    io->sockname = qsock_sockname;
    io->peername = qsock_peername;
    io->setopt = qsock_setopt;
    io->setopt_native = qsock_setopt_native;
    io->setopt_kiv = qsock_setopt_kiv;
    io->getopt = qsock_getopt;
    io->getopt_native = qsock_getopt_native;
    io->getopt_kiv = qsock_getopt_kiv;
}

// Marks rows to be run on a dirty I/O scheduler, because their system calls may block and would
// hold up a normal one.
#define DIRTY_IO QMB_NIF_DIRTY_JOB_IO_BOUND
static QmbNifFunc prim_socket_funcs[] = {
    { "nif_info", 0, nif_info, 0 },
    { "nif_info", 1, nif_info, 0 },
    { "nif_supports", 0, nif_supports, 0 },
    { "nif_supports", 1, nif_supports, 0 },
    { "nif_command", 1, nif_command, 0 },
    { "nif_open", 2, nif_open, 0 },
    { "nif_open", 4, nif_open, 0 },
    { "nif_bind", 2, nif_bind, 0 },
    { "nif_connect", 1, nif_connect, 0 },
    { "nif_connect", 3, nif_connect, 0 },
    { "nif_listen", 2, nif_listen, 0 },
    { "nif_accept", 2, nif_accept, 0 },
    { "nif_send", 4, nif_send, 0 },
    { "nif_sendto", 5, nif_sendto, 0 },
    { "nif_sendmsg", 5, nif_sendmsg, 0 },
    { "nif_sendv", 3, nif_sendv, 0 },
    { "nif_sendfile", 5, nif_sendfile, DIRTY_IO },
    { "nif_sendfile", 4, nif_sendfile, DIRTY_IO },
    { "nif_sendfile", 1, nif_sendfile, DIRTY_IO },
    { "nif_recv", 4, nif_recv, 0 },
    { "nif_recvfrom", 4, nif_recvfrom, 0 },
    { "nif_recvmsg", 5, nif_recvmsg, 0 },
    { "nif_close", 1, nif_close, 0 },
    { "nif_shutdown", 2, nif_shutdown, 0 },
    { "nif_setopt", 5, nif_setopt, 0 },
    { "nif_getopt", 3, nif_getopt, 0 },
    { "nif_getopt", 4, nif_getopt, 0 },
    { "nif_sockname", 1, nif_sockname, 0 },
    { "nif_peername", 1, nif_peername, 0 },
    { "nif_ioctl", 2, nif_ioctl, DIRTY_IO },
    { "nif_ioctl", 3, nif_ioctl, DIRTY_IO },
    { "nif_ioctl", 4, nif_ioctl, DIRTY_IO },
    { "nif_cancel", 3, nif_cancel, 0 },
    { "nif_finalize_close", 1, nif_finalize_close, DIRTY_IO },
};
#undef DIRTY_IO

// Returns a pointer to a static structure, so it stays valid and is the same on each call.
const QmbNifEntry* prim_socket_nif_entry(void)
{
    // The function count is computed from the table, so a new row needs no change here. Of the
    // four callback positions only load is filled.
    static QmbNifEntry entry = {
        QMB_NIF_MAJOR_VERSION,
        QMB_NIF_MINOR_VERSION,
        "prim_socket",
        sizeof prim_socket_funcs / sizeof prim_socket_funcs[0],
        prim_socket_funcs,
        load,
        nullptr,
        nullptr,
        nullptr,
        QMB_NIF_VM_VARIANT,
        1, // dirty functions supported
        sizeof(QmbNifResourceTypeInit),
        QMB_NIF_MIN_QRTS_VERSION,
    };
    return &entry;
}
