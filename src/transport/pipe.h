// A pipe server endpoint; for now its one-shot send and its delivery record.
#pragma once

#include <cstdint>
#include <string>

class CPipe {
public:
    // A delivery to the host's callback (transport/message_delivery.h).
    class CPipeMsgRecver;

    // Sends one message one-shot: opens the pipe (7 attempts 1 s apart, or 3
    // with `fewerRetries`, which only a server's exit signal to itself uses),
    // writes the message and the close signal, closes. All one-shot sends of
    // the process run one after another under g_csSendMsg. Gives 0, 87 for an
    // empty name, null data or length 0, or the error of the failed open or write.
    static std::uint32_t SendMsg(const std::string& strPipe, const void* lpData, std::uint32_t dwLen,
                                 bool fewerRetries);
};
