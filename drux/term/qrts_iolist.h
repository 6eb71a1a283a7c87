// I/O lists: [] or a list cell whose head is a byte (a small integer
// 0..255), a bitstring or an I/O list, and whose tail is an I/O list or a
// bitstring. The size and the bytes of an I/O list for everything that
// writes data somewhere (ports, native functions, the regular expressions),
// and the resumable walk on which those and the built-in functions over
// I/O lists and character data rest.
#pragma once

#include "drux/qmb_process.h"
#include "drux/qmb_term.h"
#include "drux/term/qrts_stacks.h"

// 0 and *size the bytes when term is an I/O list of whole bytes; 1 for
// anything else (a bad element or tail, a bitstring with a partial byte, or
// 2^61 bytes or more; *size then holds the bytes counted so far).
int qrts_iolist_size(Term term, Uint* size);

// Copies the bytes of an I/O list into buf: the bytes of buf left unused
// (0 or more); -1 when they do not fit (buf holds what was copied); -2 when
// the term is not an I/O list of whole bytes. len 0 returns 0 at once.
Sint qrts_iolist_to_buf(Term term, byte* buf, Sint len);

// ---------------------------------------------------------------------------
// The walk: depth first, heads before tails, the tails still to visit on a
// work stack, so that no term is deep enough to overflow the machine stack.
//
// The position is the stack and *current, the term in which the walk goes
// on: a list cell, [] (the pending tails follow) or a bitstring tail. The
// term that a stopped walk has left is current wrapped with the pending
// tails, innermost first: [[current | T1] | T2]...; it holds exactly the
// elements not yet visited (qrts_iol_rest).
//
// Every head that is not a list is an element; so is a bitstring tail. The
// visitor sees each element in order and answers:
enum QrtsIolVisit {
    QRTS_IOL_NEXT,        // go on with the next element
    QRTS_IOL_STOP_AFTER,  // stop; the element was taken
    QRTS_IOL_STOP_AT,     // stop at the element (it stays in the rest)
};
// The walk's result:
enum QrtsIolWalk {
    QRTS_IOL_DONE,     // every element was visited
    QRTS_IOL_YIELD,    // the work units ran out before the next element
    QRTS_IOL_STOPPED,  // the visitor stopped
    QRTS_IOL_BADTAIL,  // a tail that is neither a list nor a bitstring; at it
};

// Walks from the position, first charging element_cost work units of
// *units per element (a walk with *units at 0 or less yields before the
// next element). Heads that are [] are skipped.
template <typename Visit>
QrtsIolWalk qrts_iol_walk(QStack* stack, Term* current, Sint* units, Sint element_cost, Visit&& visit)
{
    Term t = *current;
    QrtsIolWalk result;
    for (;;) {
        Term element;
        Term next;
        if (is_list(t)) {
            Term* cell = list_val(t);
            Term head = CAR(cell);
            if (is_list(head)) {
                qstack_push(stack, CDR(cell));
                t = head;
                continue;
            }
            if (is_nil(head)) {
                t = CDR(cell);
                continue;
            }
            element = head;
            next = CDR(cell);
        } else if (is_nil(t)) {
            if (qstack_is_empty(stack)) {
                result = QRTS_IOL_DONE;
                break;
            }
            t = qstack_pop(stack);
            continue;
        } else if (is_bitstring(t)) {
            element = t;
            next = NIL;
        } else {
            result = QRTS_IOL_BADTAIL;
            break;
        }
        if (*units <= 0) {
            result = QRTS_IOL_YIELD;
            break;
        }
        *units -= element_cost;
        QrtsIolVisit v = visit(element);
        if (v == QRTS_IOL_STOP_AT) {
            result = QRTS_IOL_STOPPED;
            break;
        }
        t = next;
        if (v == QRTS_IOL_STOP_AFTER) {
            result = QRTS_IOL_STOPPED;
            break;
        }
    }
    *current = t;
    return result;
}

// The words qrts_iol_rest takes.
QRTS_FORCE_INLINE Uint qrts_iol_rest_words(const QStack* stack) { return 2 * qstack_count(stack); }

// The term of the elements a stopped walk has left: rest wrapped with the
// pending tails (qrts_iol_rest_words words at hp). The stack is emptied.
Term qrts_iol_rest(QStack* stack, Term rest, Term* hp);

// The same on the process's heap, with partial (a part of the element the
// walk stopped after, or THE_NON_VALUE) in front of current.
Term qrts_iol_rest_of(process* p, QStack* stack, Term current, Term partial);
