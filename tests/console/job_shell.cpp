// Plays the job control of an interactive shell on a terminal, for tests:
// it makes the terminal its controlling one, runs a program there as a job
// in a process group of its own, and does what a shell does when told to.
//
//   job_shell TERMINAL PROGRAM [ARGUMENTS...]
//
// Commands come one a line on standard input; each is answered with one
// line on standard output:
//   start     the program as a foreground job         -> "started"
//   start-bg  the program as a background job         -> "started"
//   wait      until the job stops or ends, then takes  -> "stopped SIG",
//             the terminal back                           "exited CODE",
//                                                         "killed SIG"
//   fg        gives the job the terminal, continues it -> "fg"
//   bg        continues the job in the background      -> "bg"
// The job's standard input, output and error are the terminal. At the end
// of its own input the shell kills the job and ends.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void answer(const std::string &line) {
    std::cout << line << std::endl;
}

pid_t start_job(int terminal, char **program, bool foreground) {
    pid_t job = fork();
    if (job == 0) {
        setpgid(0, 0);
        if (foreground) {
            tcsetpgrp(terminal, getpid());
        }
        for (int sig : {SIGTTOU, SIGTTIN, SIGTSTP, SIGINT, SIGQUIT, SIGPIPE}) {
            signal(sig, SIG_DFL);
        }
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            dup2(terminal, fd);
        }
        close(terminal);
        execv(program[0], program);
        _exit(127);
    }
    // Both sides set the group and the foreground, as shells do, so that
    // neither depends on which runs first.
    setpgid(job, job);
    if (foreground) {
        tcsetpgrp(terminal, job);
    }
    return job;
}

std::string wait_for_job(int terminal, pid_t job) {
    int status = 0;
    while (waitpid(job, &status, WUNTRACED) < 0) {
        if (errno != EINTR) {
            return "no job";
        }
    }
    tcsetpgrp(terminal, getpgrp());
    if (WIFSTOPPED(status)) {
        return "stopped " + std::to_string(WSTOPSIG(status));
    }
    if (WIFEXITED(status)) {
        return "exited " + std::to_string(WEXITSTATUS(status));
    }
    return "killed " + std::to_string(WTERMSIG(status));
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::cerr << "usage: job_shell TERMINAL PROGRAM [ARGUMENTS...]\n";
        return 2;
    }
    if (setsid() < 0) {
        perror("setsid");
        return 1;
    }
    int terminal = open(argv[1], O_RDWR | O_CLOEXEC);
    if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) {
        perror(argv[1]);
        return 1;
    }
    // An interactive shell ignores these itself; its jobs get them.
    for (int sig : {SIGTTOU, SIGTTIN, SIGTSTP, SIGINT, SIGQUIT}) {
        signal(sig, SIG_IGN);
    }

    pid_t job = -1;
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "start" || command == "start-bg") {
            job = start_job(terminal, argv + 2, command == "start");
            answer(job > 0 ? "started" : "no job");
        } else if (command == "wait") {
            answer(wait_for_job(terminal, job));
        } else if (command == "fg") {
            tcsetpgrp(terminal, job);
            killpg(job, SIGCONT);
            answer("fg");
        } else if (command == "bg") {
            killpg(job, SIGCONT);
            answer("bg");
        } else {
            answer("unknown command " + command);
        }
    }
    if (job > 0) {
        killpg(job, SIGKILL);
        waitpid(job, nullptr, 0);
    }
    return 0;
}
