// The account layer: the user's e-mail address and the Remote Play ticket.
// No account service is wired up yet, so there is no ticket to give.

#include "Engine/Engine.h"

QCoro::Task<std::optional<QString>> Engine::remoteTicket()
{
    co_return std::nullopt;
}
