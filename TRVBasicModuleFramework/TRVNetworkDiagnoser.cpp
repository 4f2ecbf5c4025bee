/*
 * Runs network probes requested by a server answer and reports them as JSON objects.
 * startNetworkDiagnoser turns each entry into a TRVDiagnoseCommand, runs it through runProbe on
 * queue_ and delivers the collected array once. Continuous-ping entries go back to the caller, who
 * starts them with startContinuousPingDiagnoser; that schedules itself again on pingQueue_ once
 * per round. Cancellation uses generation counters: each start takes a new number, each stop marks
 * numbers as ended, and work checks its number between steps and while a program runs. The shared
 * instance comes from DispatchSingleton, and both kinds of work are stopped when it is dropped or
 * destroyed.
 */
#include "TRVBasicModuleFramework/TRVNetworkDiagnoser.h"
#include "Platform/Dispatch/DispatchSingleton.h"

#include <chrono>
#include <string>
#include <vector>

#include "TRVBasicModuleFramework/TRVLogger.h"
#include "TRVBasicModuleFramework/TRVNetAddress.h"
#include "TRVBasicModuleFramework/TRVProbeProcess.h"
#include "TRVBasicModuleFramework/TRVSocketConnect.h"

using nlohmann::json;

namespace {

// Candidate locations, tried in order by findProgram; the first one found is run.
const std::vector<std::string> kPingPaths = {"/usr/bin/ping", "/bin/ping"};
const std::vector<std::string> kTraceroutePaths = {"/usr/bin/traceroute", "/usr/sbin/traceroute", "/bin/traceroute"};
const std::vector<std::string> kTracepathPaths = {"/usr/bin/tracepath", "/usr/sbin/tracepath", "/bin/tracepath"};
constexpr const char* kMaximumHops = "16";
constexpr std::chrono::milliseconds kTcpTimeout{3000};
constexpr std::chrono::seconds kTraceTimeout{40};

// A refused entry echoes the original entry with the reason and is never run.
json refused(const json& entry, const std::string& reason) {
    return {{"cmd", entry}, {"status", "refused"}, {"result", reason}};
}

// The entries of an answer's "cmds": an array, one entry, or a text holding a JSON array.
json commandsOf(const json& answer) {
    if (!answer.is_object() || !answer.contains("cmds")) return json::array();
    json cmds = answer["cmds"];
    // The text is parsed without exceptions; if it is not a JSON array (e.g. "abc" or "{}"), it
    // stays a string and becomes a single entry below.
    if (cmds.is_string()) {
        json parsed = json::parse(cmds.get<std::string>(), nullptr, false);
        if (parsed.is_array()) cmds = parsed;
    }
    // Null gives no entries; any other single value, such as one object, becomes a one-element
    // array.
    if (cmds.is_null()) return json::array();
    if (!cmds.is_array()) return json::array({cmds});
    return cmds;
}

void fillProcessResult(json& result, const TRVProbeProcess::Result& run) {
    result["result"] = run.started ? run.output : run.error;
    if (run.truncated) result["truncated"] = true;
    // Status precedence: a program that never started is a failure, with its error text as the
    // result; then timeout, then cancellation; success needs a normal exit with code 0.
    if (!run.started) result["status"] = "failure";
    else if (run.timedOut) result["status"] = "timeout";
    else if (run.cancelled) result["status"] = "cancelled";
    else result["status"] = run.exited && run.exitCode == 0 ? "success" : "failure";
}

}  // namespace

std::shared_ptr<TRVNetworkDiagnoser> TRVNetworkDiagnoser::shareInstance() {
    return DispatchSingleton<TRVNetworkDiagnoser>::shared([] { return std::make_shared<TRVNetworkDiagnoser>(); });
}

void TRVNetworkDiagnoser::destoryInstance() {
    // Taking the instance out of the singleton first lets a later shareInstance create a fresh
    // one, while the stops mark the old one's queued or running work as cancelled.
    auto dropped = DispatchSingleton<TRVNetworkDiagnoser>::reset();
    if (dropped) {
        dropped->stopNetworkDiagnoser();
        dropped->stopContinuousPingDiagnoser();
    }
}

TRVNetworkDiagnoser::TRVNetworkDiagnoser()
    : queue_(dispatch_queue_create("com.zembrix.trv.networkDiagnoser")),
      pingQueue_(dispatch_queue_create("com.zembrix.trv.continuousPing")) {}

TRVNetworkDiagnoser::~TRVNetworkDiagnoser() {
    stopNetworkDiagnoser();
    stopContinuousPingDiagnoser();
}

void TRVNetworkDiagnoser::startNetworkDiagnoser(const json& answer, ConPingCallBack conPingCallBack,
                                                ResultsCallBack callback) {
    json entries = commandsOf(answer);
    if (entries.empty()) return;
    // fetch_add returns the count before this request. With the limit 2, a third request made
    // while two are queued or running sees 2, undoes its increment and is dropped.
    if (pendingDiagnoses_.fetch_add(1) >= kMaximumPendingDiagnoses) {
        pendingDiagnoses_.fetch_sub(1);
        QZLogWarn("network diagnosis already busy, request of %zu commands dropped", entries.size());
        return;
    }
    // Each request gets a higher generation. stopNetworkDiagnoser records the latest one, so the
    // check below cancels every request started before the stop and none started after it.
    const uint64_t generation = ++diagnoseGeneration_;
    std::weak_ptr<TRVNetworkDiagnoser> weakSelf = weak_from_this();
    dispatch_async(queue_, [weakSelf, generation, entries, conPingCallBack, callback] {
        auto self = weakSelf.lock();
        if (!self) return;
        // Lowers the pending count when the block leaves by any return, including a cancellation
        // part-way through.
        struct Done {
            std::atomic<size_t>& pending;
            ~Done() { pending.fetch_sub(1); }
        } done{self->pendingDiagnoses_};
        auto cancelled = [&] { return self->diagnoseStopped_.load() >= generation; };

        json results = json::array();
        size_t index = 0;
        for (const auto& entry : entries) {
            if (cancelled()) return;
            // Entries past the tenth are still listed, as refused: 12 entries give 10 handled
            // entries and 2 refused results.
            if (index++ >= kMaximumCommands) {
                results.push_back(refused(entry, "too many commands"));
                continue;
            }
            std::string reason;
            auto command = TRVDiagnoseCommand::parse(entry, &reason);
            if (!command) {
                QZLogWarn("network diagnosis refused a command: %s", reason.c_str());
                results.push_back(refused(entry, reason));
                continue;
            }
            // Forwarded rather than run, so it adds no result; an answer holding only continuous
            // pings never reaches callback.
            if (command->kind == TRVDiagnoseKind::ContinuousPing) {
                if (conPingCallBack) conPingCallBack(command->toJson());
                continue;
            }
            results.push_back(runProbe(*command, cancelled));
        }
        if (cancelled() || results.empty() || !callback) return;
        callback(results);
    });
}

void TRVNetworkDiagnoser::stopNetworkDiagnoser() {
    // Copies the latest generation into the stopped mark; a request started later gets a higher
    // number and still runs.
    diagnoseStopped_ = diagnoseGeneration_.load();
}

void TRVNetworkDiagnoser::startContinuousPingDiagnoser(const json& pingRequest, PingResultCallBack callback) {
    // The generation is raised before the request is checked, so even a refused request ends a
    // continuous ping already running.
    const uint64_t generation = ++pingGeneration_;
    std::string reason;
    auto command = TRVDiagnoseCommand::parse(pingRequest, &reason);
    if (command && command->kind != TRVDiagnoseKind::Ping && command->kind != TRVDiagnoseKind::ContinuousPing) {
        command.reset();
        reason = "not a ping";
    }
    if (!command) {
        // The refusal is delivered asynchronously on pingQueue_, like the round results.
        dispatch_async(pingQueue_, [pingRequest, reason, callback] {
            if (callback) callback(refused(pingRequest, reason));
        });
        return;
    }
    // Forcing the kind makes a plain ping request report itself as a continuous ping in each
    // result's type.
    command->kind = TRVDiagnoseKind::ContinuousPing;
    std::weak_ptr<TRVNetworkDiagnoser> weakSelf = weak_from_this();
    dispatch_async(pingQueue_, [weakSelf, generation, command = *command, callback] {
        if (auto self = weakSelf.lock()) self->continuousPingRound(generation, command, 0, callback);
    });
}

void TRVNetworkDiagnoser::continuousPingRound(uint64_t generation, TRVDiagnoseCommand command, int round,
                                              PingResultCallBack callback) {
    // Any later start or stop changes pingGeneration_, so this test ends the chain; it runs
    // before, during (through runProbe) and after each probe.
    auto cancelled = [this, generation] { return pingGeneration_.load() != generation; };
    if (cancelled()) return;
    json result = runProbe(command, cancelled);
    if (cancelled()) return;
    // round counts from 0 and the reported round from 1. With rounds 3, indexes 0, 1 and 2 are
    // reported as 1, 2 and 3 and the chain then ends; rounds of 1 or less give a single round.
    result["round"] = round + 1;
    if (callback) callback(result);
    if (round + 1 >= command.rounds) return;
    // The next round holds only a weak pointer, so a destroyed diagnoser ends the chain instead of
    // being kept alive by the timer.
    std::weak_ptr<TRVNetworkDiagnoser> weakSelf = weak_from_this();
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(kContinuousPingInterval * NSEC_PER_SEC)),
                   pingQueue_, [weakSelf, generation, command, round, callback] {
                       if (auto self = weakSelf.lock()) self->continuousPingRound(generation, command, round + 1, callback);
                   });
}

void TRVNetworkDiagnoser::stopContinuousPingDiagnoser() {
    ++pingGeneration_;
}

json TRVNetworkDiagnoser::runProbe(const TRVDiagnoseCommand& command, const std::function<bool()>& isCancelled) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // Echoes the entry as received when the command keeps it, otherwise the command's own JSON
    // form.
    json result = {{"cmd", command.source.is_null() ? command.toJson() : command.source},
                   {"type", TRVDiagnoseCommand::kindName(command.kind)},
                   {"target", command.host}};

    switch (command.kind) {
        case TRVDiagnoseKind::Ping:
        case TRVDiagnoseKind::ContinuousPing: {
            auto program = TRVProbeProcess::findProgram(kPingPaths);
            if (!program) {
                result["status"] = "unavailable";
                result["result"] = "ping is not installed";
                break;
            }
            // With count 4: -c 4 sends four pings, -W 2 waits 2 s per reply, -w 6 is ping's own
            // deadline and the process limit is 8 s, so ping normally finishes first; "--" keeps
            // the host from being read as an option.
            const std::string count = std::to_string(command.count);
            const std::string deadline = std::to_string(command.count + 2);
            auto run = TRVProbeProcess::run(*program, {"ping", "-n", "-c", count, "-W", "2", "-w", deadline, "--", command.host},
                                            std::chrono::seconds(command.count + 4), kMaximumOutput, isCancelled);
            fillProcessResult(result, run);
            break;
        }
        case TRVDiagnoseKind::Traceroute: {
            std::vector<std::string> arguments;
            auto program = TRVProbeProcess::findProgram(kTraceroutePaths);
            if (program) {
                // traceroute sends one probe per hop for at most 16 hops and waits 2 s for each;
                // tracepath gets only the hop limit; both are bounded by kTraceTimeout (40 s).
                arguments = {"traceroute", "-n", "-m", kMaximumHops, "-q", "1", "-w", "2", command.host};
            } else if ((program = TRVProbeProcess::findProgram(kTracepathPaths))) {
                arguments = {"tracepath", "-n", "-m", kMaximumHops, command.host};
            } else {
                result["status"] = "unavailable";
                result["result"] = "traceroute is not installed";
                break;
            }
            fillProcessResult(result, TRVProbeProcess::run(*program, arguments, kTraceTimeout, kMaximumOutput, isCancelled));
            break;
        }
        case TRVDiagnoseKind::TcpConnect: {
            std::string error;
            // An empty result means failure, with error filled; otherwise its value is reported as
            // connect_time. The attempt is bounded by 3 s.
            auto took = TRVSocketConnect::connectToHost(command.host, command.port, kTcpTimeout, &error);
            result["port"] = command.port;
            result["status"] = took ? "success" : "failure";
            result["result"] = took ? "connected" : error;
            if (took) result["connect_time"] = *took;
            break;
        }
        case TRVDiagnoseKind::DnsLookup: {
            auto addresses = TRVNetAddress::getDNSsWithDormain(command.host);
            result["addresses"] = addresses;
            result["status"] = addresses.empty() ? "failure" : "success";
            std::string text;
            // Joined with commas for the text result: two addresses give "a,b", and an empty list
            // gives an empty text and failure.
            for (const auto& a : addresses) text += (text.empty() ? "" : ",") + a;
            result["result"] = text;
            break;
        }
    }
    // Elapsed steady-clock time of the whole probe, including the program lookup, in fractional
    // milliseconds.
    result["time"] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return result;
}
