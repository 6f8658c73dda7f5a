#pragma once
// Gives the wallet's receive requests their BIP 70 messages (see zelvar/wallet/receive_requests.h).

namespace zelvar {

// Installs the codec unless one is installed already.
void install_receive_request_codec();

} // namespace zelvar
