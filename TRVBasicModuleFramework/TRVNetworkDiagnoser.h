#pragma once
// Network diagnosis asked for by a dispatch or heartbeat answer. It runs only a fixed set of
// probes (see TRVDiagnoseCommand): TCP connect, DNS lookup, ping and traceroute, the latter two as
// programs started from fixed paths with argument vectors, bounded in count, time and output.
// Entries it cannot read are reported as refused and never run.
//
// Results (JSON objects) and continuous-ping requests are delivered on the diagnoser's own queues.
// Result object: {"cmd": <entry as received>, "type": kind, "target": host, "status": "success" |
// "failure" | "timeout" | "refused" | "unavailable", "result": text, "time": milliseconds, ...}.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Platform/Dispatch/Dispatch.h"
#include "TRVBasicModuleFramework/TRVDiagnoseCommand.h"

class TRVNetworkDiagnoser : public std::enable_shared_from_this<TRVNetworkDiagnoser> {
public:
    using ConPingCallBack = std::function<void(const nlohmann::json& pingRequest)>;
    using ResultsCallBack = std::function<void(const nlohmann::json& results)>;
    using PingResultCallBack = std::function<void(const nlohmann::json& result)>;

    static constexpr size_t kMaximumCommands = 10;
    static constexpr size_t kMaximumPendingDiagnoses = 2;
    static constexpr size_t kMaximumOutput = 16 * 1024;

    static std::shared_ptr<TRVNetworkDiagnoser> shareInstance();
    static void destoryInstance();

    TRVNetworkDiagnoser();
    ~TRVNetworkDiagnoser();

    // Runs the answer's "cmds" in order. A continuous-ping entry is not run here: its request goes
    // to `conPingCallBack` (for startContinuousPingDiagnoser). `callback` gets the array of results
    // once all entries are done; nothing when the answer has no entries or the run was stopped.
    void startNetworkDiagnoser(const nlohmann::json& answer, ConPingCallBack conPingCallBack,
                               ResultsCallBack callback);
    // Runs the requested rounds of pings (replacing a continuous ping already running) and hands
    // each round's result to `callback`.
    void startContinuousPingDiagnoser(const nlohmann::json& pingRequest, PingResultCallBack callback);
    void stopNetworkDiagnoser();
    void stopContinuousPingDiagnoser();

    // Runs one probe on the calling thread (the queues use it).
    static nlohmann::json runProbe(const TRVDiagnoseCommand& command, const std::function<bool()>& isCancelled);
    // Seconds between two rounds of a continuous ping.
    static constexpr int kContinuousPingInterval = 1;

private:
    void continuousPingRound(uint64_t generation, TRVDiagnoseCommand command, int round, PingResultCallBack callback);

    dispatch_queue_t queue_;
    dispatch_queue_t pingQueue_;
    std::atomic<uint64_t> diagnoseGeneration_{0};
    std::atomic<uint64_t> diagnoseStopped_{0};
    std::atomic<size_t> pendingDiagnoses_{0};
    std::atomic<uint64_t> pingGeneration_{0};
};
