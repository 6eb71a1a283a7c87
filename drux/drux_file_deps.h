// Services of other layers that the module reader calls and that are not in
// the tree yet. Each declaration is the interface its layer publishes; this
// header goes away, replaced by the layer's own header, when it arrives:
//   exact equality                                  the term-order layer
// Nothing here is defined by the module reader: a program that reads module
// files links the layer that defines it (the tests link stand-ins).
#pragma once

#include "drux/qmb_term.h"

int eq(Term a, Term b);
