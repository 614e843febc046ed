#pragma once
// The stop signals of the publisher's tools (the feed check, the release
// tool): Ctrl-C, SIGTERM (a pipeline's timeout, a shutdown) and SIGHUP (a
// closed terminal) all ask for the same clean stop, however often they come,
// so that the tool removes what it wrote under temporary names before the
// process ends. A signal that ended the process at once would leave that
// behind. The launcher itself installs no handler.

namespace virelune {

// Has each stop signal call `handler`, without SA_RESTART: a waiting system
// call returns, so a flag the handler raises is seen without delay.
void onStopSignals(void (*handler)(int));

}  // namespace virelune
