// How the simulator link announces a changed live state to whoever shows it.
//
// Start-up hands the link the web layer's broadcast; the link itself knows
// nothing of streams. Until a publisher is set, a change is announced to no
// one.
#pragma once

#include <functional>

namespace simlink {

// Sets the call made after every change of the live state (an empty function
// removes it). Any task; the next change uses the new one.
void setStatePublisher(std::function<void()> publish);

// Calls the publisher, if one is set. Never with stateMu held: the publisher
// reads the state itself.
void publishState();

}  // namespace simlink
