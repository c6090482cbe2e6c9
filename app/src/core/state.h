// Flags of the application's managed state that the enclave start sequence and commands set and read.
// Each is shared by reference count between the shell, the start thread and the command bodies.
#pragma once

#include <atomic>

namespace hollistern::app {

// True once the daemon executable has failed its integrity check; false at launch, never cleared.
// The commands that refuse in quarantine read it.
struct QuarantineState {
  std::atomic<bool> active{false};
};

// True while the page's push-approval view is open; the delayed hide of a shown session code then
// leaves the window alone.
struct PushApprovalActive {
  std::atomic<bool> active{false};
};

// True once the enclave start sequence has ended, on whichever path; set before "enclave-ready" is
// sent, so a page that asks after the event sees it.
struct EnclaveStartupDone {
  std::atomic<bool> done{false};
};

// True from the moment a launch flag asked for the identity check until the check succeeds or a
// reset runs, so a reload of the page cannot skip it.
struct IdentityCheckDue {
  std::atomic<bool> due{false};
};

// What this run has seen that lets a reset to initialization go ahead while the application is
// locked: the reset is asked for by a launch flag, by three wrong identity answers, or because the
// stored answers could not be read. Without one of them only an unlocked application may reset.
struct ResetAllowance {
  std::atomic<bool> full_reset_flag{false};
  std::atomic<unsigned> wrong_identity_answers{0};
  std::atomic<bool> answers_unreadable{false};
};

}  // namespace hollistern::app
