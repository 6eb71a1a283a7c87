// Node monitors: a process watching one node holds one node monitor per node
// in its monitor tree, keyed by the node's name, with a count of how many
// times it asked for it; the other half sits in the container of the
// connection it was made over, whose teardown sends it back as a
// monitor-down. When the node connects again while an older monitor is
// still set, a new monitor for the new connection takes the older one's
// place in the tree, and the older one, keeping its count, waits behind it
// in its list of earlier monitors until its own connection's monitor-down
// arrives.
//
// Everything here runs in the owning process with its main lock held; the
// containers' lists are changed under their mutex, and only while the
// container is alive (after that its connection's teardown owns them).
#pragma once

#include "drux/sig/qrts_monitor_link.h"

// One more request of pid to watch node over the connection of dist (alive;
// the caller keeps it so, as holding the node's entry does). Returns the
// node monitor in the tree.
QrtsMonitor* qrts_node_monitor_add(QrtsMonitor** root, Term pid, Term node, QrtsMonLinkDist* dist);

// One request to watch node withdrawn: the monitor in the tree counts one
// less, and goes when its count reaches 0 (the most recently displaced
// earlier monitor, if any, takes its place in the tree).
void qrts_node_monitor_remove(QrtsMonitor** root, Term node);

// Takes the node monitor mon, whose monitor-down arrived, out of the tree
// (replaced by the most recently displaced earlier monitor, if any) or out
// of the earlier list it waits in. Returns the cost of the change: 1 when it
// left the tree, 3 when another took its place, 4 when it left a list.
int qrts_node_monitor_detach(QrtsMonitor** root, QrtsMonitor* mon);

// The owner exits: mon (out of the tree already) and the monitors in its
// earlier list leave their containers and are released. Returns the number
// of monitors released.
int qrts_node_monitor_exit(QrtsMonitor* mon);
