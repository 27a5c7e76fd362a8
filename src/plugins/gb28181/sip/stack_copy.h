#pragma once
// Copies the parts of the stack's parsed messages the plugin uses into plain records. Only the
// SIP module includes this header (it brings in the stack's types).
#include "plugins/gb28181/sip/message.h"

#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>

namespace plugins::gb28181::sip {

// A request as received; source, destination and transport come from the transport layer.
Request CopyRequest(msg_t* msg, sip_t const* sip, std::string source, std::string destination,
                    std::string transport);
Response CopyResponse(msg_t* msg, sip_t const* sip, int status);

}  // namespace plugins::gb28181::sip
