/*
 * Runs the bridge fixture http_peer.py and reads its port from a PORT= line.
 */
#include "support/bridge_http_peer.h"

#include "support/bridge_package.h"

namespace vantorix::testing {

HttpPeer::HttpPeer() : server_(python_script(bridge_fixture("http_peer.py")), "PORT=", "the HTTP peer") {}

}  // namespace vantorix::testing
