/*
 * Copies text by feeding it to the first clipboard program that accepts it. CopyToClipboard walks
 * the chain, skips programs LookPath cannot find, and hands each remaining one to
 * RunClipboardCommand, which starts it, writes its input and waits for its exit status. The caller
 * blocks until a program succeeds or the chain is exhausted.
 */
#include "platform/clipboard.h"

#include <pthread.h>
#include <signal.h>

#include <optional>

#include "platform/browser.h"
#include "platform/env.h"
#include "platform/process.h"

namespace spindrake::platform {

base::Status RunClipboardCommand(const std::string& program, const std::vector<std::string>& args,
                                 std::string_view stdinText, const std::vector<std::string>& extraEnv) {
  const std::string path = LookPath(program);
  if (path.empty()) {
    return base::Fail(base::Errorf("exec: {}: executable file not found in $PATH", program));
  }
  ProcessOptions opts;
  opts.Path = path;
  opts.Args = args;
  // Env is set only when there are extras, and then needs the whole process environment as well as
  // the additions.
  if (!extraEnv.empty()) {
    std::vector<std::string> env = ProcessEnviron();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    opts.Env = std::move(env);
  }
  opts.PipeStdin = !stdinText.empty();
  auto started = Process::Start(std::move(opts));
  if (!started) {
    return base::Fail(started.error());
  }
  Process& proc = **started;
  if (proc.Stdin() != nullptr) {
    // A program that exits without reading gives a broken pipe; its exit
    // status below is what counts.
    // status below is what counts. SIGPIPE is held back on this thread so
    // that such a program cannot end us.
    sigset_t pipeSet;
    // Holds the thread's earlier signal mask, so a caller that had already blocked SIGPIPE gets
    // the same state back.
    sigset_t old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    (void)proc.Stdin()->Write(stdinText);
    (void)proc.Stdin()->Close();
    const timespec none{0, 0};
    // A SIGPIPE raised by the write is still pending and would be delivered once the mask is
    // restored, so it is consumed first. The zero timeout makes the call return at once when none
    // is pending.
    while (sigtimedwait(&pipeSet, nullptr, &none) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  return proc.Wait();
}

const std::vector<ClipboardStep>& DefaultClipboardChain() {
  static const std::vector<ClipboardStep> chain = {
      {"wl-copy", {}},
      {"xclip", {"-selection", "clipboard"}},
      {"xsel", {"--clipboard", "--input"}},
  };
  return chain;
}

base::Status CopyToClipboard(std::string_view text, const std::vector<ClipboardStep>& chain) {
  // Stays empty while programs are merely missing, which lets the end tell "none installed" from
  // "some ran and failed".
  std::optional<base::Error> last;
  std::string tried;
  for (const ClipboardStep& step : chain) {
    tried += (tried.empty() ? "" : ", ") + step.program;
    // Checked here, although RunClipboardCommand looks again, so that a missing program does not
    // replace a real failure in last.
    if (LookPath(step.program).empty()) {
      continue;
    }
    auto st = RunClipboardCommand(step.program, step.args, text, {});
    if (st) {
      return {};
    }
    last = base::Wrapf(st.error(), "{}: {}", step.program);
  }
  if (last) {
    return base::Fail(*last);
  }
  return base::Fail(base::Errorf("no clipboard program found (tried {})", tried));
}

}  // namespace spindrake::platform
