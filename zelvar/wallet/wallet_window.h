#pragma once
// The desktop window that shows a wallet, as the wallet knows it: only whether one exists. A
// wallet is shown by at most one window; the window derives its own record from this.

namespace zelvar {

class WalletWindow {
  public:
    virtual ~WalletWindow() = default;
};

} // namespace zelvar
