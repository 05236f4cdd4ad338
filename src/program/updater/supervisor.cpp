#include "program/getenv/getenv.h"
#include "program/updater/updater.h"
#include "program/utils/clock.h"
#include "program/utils/faultstep.h"
#include "program/utils/log.h"
#include "core/path.h"
#include "program/utils/command.h"

namespace pelmoradin {
namespace {
// Launches are counted 0 to 30; the round after the 31st launch ends.
constexpr int64_t kLaunchLimit = 30;

// The run lock, once no update run is swapping, looked at every 10 seconds
// and at once when a run gives it back. Held, it keeps a run's swap from
// beginning until the launch is over: a swap that began between the look
// at `updateRunning` and the start would find no child, or the previous
// one, already ended, to stop, and would replace the files of an
// application that is just starting.
std::unique_lock<std::mutex> waitForNoUpdateRun() {
  for (;;) {
    // Read before the look: a run that ends after it has raised the count
    // by the time the wait begins, and the wait ends at once.
    const uint64_t seen = clock::Raised(updateRunEnded);
    std::unique_lock<std::mutex> run(updateRunLock, std::try_to_lock);
    if (run.owns_lock() && !updateRunning.load()) return run;
    if (run.owns_lock()) run.unlock();  // not while the poll sleeps
    clock::SleepUnlessRaised(updateRunEnded, seen, clock::kLaunchPause);
  }
}

}  // namespace

void RunJavaApplication(int64_t attempts) {
  // Whether the last child was stopped by an update run: it comes back as
  // soon as the run ends, not after the pause that keeps a child that
  // keeps failing from being relaunched at once.
  bool stoppedForUpdate = false;
  for (;; ++attempts) {
    if (attempts > kLaunchLimit) {
      // Not while an update run swaps: the lock is held for the whole swap
      // and never given back, so none starts afterwards.
      updateRunLock.lock();
      platform::Exit(1);
    }

    if (!stoppedForUpdate) clock::Sleep(clock::kLaunchPause);
    stoppedForUpdate = false;
    std::shared_ptr<platform::Command> cmd;
    {
      const std::unique_lock<std::mutex> run = waitForNoUpdateRun();
      PauseStep("launch", [] { return updateRunning.load(); });
      // Asked afresh every round: a runtime installed or a home directory
      // changed meanwhile is picked up without a restart.
      const std::string java = path::Join({JavaHome(), "bin", "java.exe"});
      const std::string jar = path::Join({BaseDir(), "quenvalira.services.jar"});
      cmd = Cmd(java, {"-jar", jar});
      cmdJavaApplication.store(cmd);
      // Set again only by a run that stops this child, with the lock held.
      applicationStoppedForUpdate.store(false);

      if (Error err = StartChild(*cmd)) {
        Log({"Erro ao iniciar aplicação Java:", EscapeOutside(err.text)});
        continue;
      }
      Log({"Aplicação Java inicializada. PID: ", std::to_string(cmd->pid.load())});
    }
    // The lock is given back before the wait: a run may now stop the child.
    const Error ended = platform::Wait(*cmd);
    stoppedForUpdate = applicationStoppedForUpdate.load();
    Print("A aplicação Java finalizou: " + EscapeOutside(OutcomeText(ended)) + "\n");
  }
}

}  // namespace pelmoradin
