// A port's "=port:" section, for crash dumps and the break menu.
#include <cstring>

#include "drux/port/qrts_driver.h"
#include "drux/port/qrts_port.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_register.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/trace/qrts_crash_dump.h"
#include "drux/tracing/qrts_crash_dump_writer.h"

// The names of a flag word's set bits from the lowest, "first" before the
// first and "|" before the others; returns the set bits without a name.
static Uint32 print_flag_names(PrintTarget to, void* arg, Uint32 flags, const char* const* names, int count)
{
    // With names A, B, C and flags 0x5 this writes " A|C" and returns 0. The separator changes
    // after a name is written, not after a bit is seen, so an unnamed low bit does not use up the
    // leading space.
    char sep = ' ';
    Uint32 rest = 0;
    for (int bit = 0; bit < 32; bit++) {
        Uint32 b = (Uint32)1 << bit;
        if (!(flags & b))
            continue;
        // Bits past the table or with a null entry are handed back for the caller to show as a
        // number: with count 2, flags 0x5 prints the first name and returns 0x4.
        if (bit >= count || !names[bit]) {
            rest |= b;
            continue;
        }
        qrts_print(to, arg, "%c%s", sep, names[bit]);
        sep = '|';
    }
    return rest;
}

// Looked up by bit number in print_flag_names, so the list has to give its names in bit order from
// bit 0. The same holds for the task flags below.
static const char* const port_state_names[] = {
#define QRTS_PORT_STATE_X(name) #name,
    QRTS_PORT_STATE_LIST(QRTS_PORT_STATE_X)
#undef QRTS_PORT_STATE_X
};
static const char* const port_task_flag_names[] = {
#define QRTS_PORT_TASK_FLAG_X(name) #name,
    QRTS_PORT_TASK_FLAG_LIST(QRTS_PORT_TASK_FLAG_X)
#undef QRTS_PORT_TASK_FLAG_X
};

// The walk passes one pointer through, so varg is the {to, arg} pair that print_port_info builds.
static int print_link(QrtsLink* lnk, void* varg, Sint reds)
{
    PrintTarget* t = (PrintTarget*)varg;
    qrts_print(t[0], t[1], "%T", lnk->node.other);
    return 1;
}

static int print_monitor(QrtsMonitor* mon, void* varg, Sint reds)
{
    PrintTarget* t = (PrintTarget*)varg;
    qrts_print(t[0], t[1], "(%T,%T)", mon->node.other, qrts_ml_key(&mon->node));
    return 1;
}

static void print_port_info(PrintTarget to, void* arg, Port* p)
{
    const Uint32 state = qrts_port_state(p);
    // A slot still being set up or already freed gets no section, as its fields may not be usable.
    if (state & (QRTS_PORT_SFLG_FREE | QRTS_PORT_SFLG_INITIALIZING))
        return;
    qrts_print(to, arg, "=port:%T\n", p->id);
    qrts_print(to, arg, "State:");
    // CHECK_FD_CLEANUP is internal: it shows as a number.
    const int named = QRTS_PORT_SFLG_CHECK_FD_CLEANUP_BIT;
    // State 0 skips the names through the short circuit and prints " 0x0". Otherwise a leftover
    // bit makes the whole state word follow the names, not just that bit.
    if (state == 0 || print_flag_names(to, arg, state, port_state_names, named))
        qrts_print(to, arg, "%c0x%x\n", state ? '|' : ' ', (unsigned)state);
    else
        qrts_print(to, arg, "\n");
    const Uint32 tflags = qrts_port_task_flags(p);
    if (tflags) {
        qrts_print(to, arg, "Task Flags:");
        Uint32 rest = print_flag_names(to, arg, tflags, port_task_flag_names, QRTS_PTS_FLG_COUNT);
        // Unlike the state line, this shows the unnamed bits alone, after a space when no name was
        // printed before them.
        if (rest)
            qrts_print(to, arg, "%cUNKNOWN(0x%x)", rest == tflags ? ' ' : '|', (unsigned)rest);
        qrts_print(to, arg, "\n");
    }
    qrts_print(to, arg, "Slot: %d\n", (int)qrts_ptab_id2pix(&qrts_port, p->id));
    if (state & QRTS_PORT_SFLG_CONNECTED)
        qrts_print(to, arg, "Connected: %T\n", qrts_port_connected(p));
    PrintTarget t[2] = {to, arg};
    if (p->links) {
        qrts_print(to, arg, "Links: ");
        qrts_link_tree_foreach(p->links, print_link, t);
        qrts_print(to, arg, "\n");
    }
    // Both directions share one line: first the port's own monitors from the tree, then those held
    // on it from the list.
    if (p->monitors || p->monitored_by) {
        qrts_print(to, arg, "Monitors: ");
        qrts_monitor_tree_foreach(p->monitors, print_monitor, t);
        qrts_monitor_list_foreach(p->monitored_by, print_monitor, t);
        qrts_print(to, arg, "\n");
    }
    if (p->suspended) {
        qrts_print(to, arg, "Suspended: ");
        qrts_proclist_dump(to, arg, p->suspended);
    }
    if (p->reg)
        qrts_print(to, arg, "Registered as: %T\n", p->reg->name);
    // Missing names become empty strings so that strcmp and %s get valid pointers; a port without
    // a driver ends in the linked-in case.
    const char* drv = p->drv_ptr ? p->drv_ptr->name : "";
    const char* name = p->name ? p->name : "";
    if (!strcmp(drv, "fd"))
        qrts_print(to, arg, "Port is UNIX fd not opened by emulator: %s\n", name);
    else if (!strcmp(drv, "spawn"))
        qrts_print(to, arg, "Port controls external process: %s\n", name);
    else if (!strcmp(drv, "forker"))
        qrts_print(to, arg, "Port controls forker process: %s\n", name);
    else
        qrts_print(to, arg, "Port controls linked-in driver: %s\n", name);
    qrts_print(to, arg, "Input: %beu\n", (UWord)p->bytes_in);
    qrts_print(to, arg, "Output: %beu\n", (UWord)p->bytes_out);
    qrts_print(to, arg, "Queue: %beu\n", (UWord)qrts_port_ioq_size(p));
}

void qrts_list_ports(PrintTarget to, void* arg)
{
    const Uint slots = qrts_listing_ptab_slots(&qrts_port);
    for (Uint ix = 0; ix < slots; ix++) {
        // A free slot gives null and is skipped. No port lock is taken here.
        Port* p = (Port*)qrts_ptab_pix2intptr_acqb(&qrts_port, ix);
        if (p)
            print_port_info(to, arg, p);
    }
}
