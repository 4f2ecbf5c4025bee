// The start road: guards, address choice (dispatch, vendor dispatch, test connections), the
// engine and its output, the connection report and the start of the pipeline.

#include "QZMediaCapture/QZMediaCaptureImpl.h"
#include "QZMediaCapture/QZLivePushClaim.h"

#include <cerrno>
#include <cstring>

#include "Platform/Foundation/NSNotificationCenter.h"
#include "QZBusiness/QZCDNStrategy.h"
#include "QZBusiness/QZConnectResult.h"
#include "QZBusiness/QZDispatchManager.h"
#include "QZCommon/BaseUtil/QZUrlMask.h"
#include "QZCommon/DataStore/QZDataSetting.h"
#include "QZCommon/QZMediaCaptureUtils.h"
#include "QZUpdateStaticts/QZUpdateStatistics.h"
#include "TRVBasicModuleFramework/TRVLogger.h"
#include "TRVBasicModuleFramework/TRVNetworkDiagnoser.h"
#include "TRVBasicModuleFramework/TRVSocketConnect.h"
#include "TRVCoder/TRVAVBaseTimer.h"
#include "TRVCoder/TRVAVSendManager.h"
#include "TRVCoder/TRVAudioCESManager.h"
#include "TRVCoder/TRVSEIManager.h"
#include "TRVCoder/TRVVideoCESManager.h"

#include <cstdio>

namespace {

// Starts a live push in stages. startLiveStream refuses a start while one is under way, while
// live, or after teardown; it then takes the start semaphore within 2 seconds and claims the
// process-wide push. createMediaLiveStreamWithErrorBlock checks the address and either reuses a
// speed-test result or runs GSLB dispatch on a global queue. The dispatch answer, the vendor
// fallbacks and the CDN strategy's test connection each write the chosen address into
// livestreamUrl_ under stateMutex_, and createInitMediaLiveStreamBlock opens the engine on it.
// startBlock ends every road: on failure it releases the claim and the semaphore, and on success
// it publishes a PushSession and starts the encoders and the sender.
constexpr uint64_t kStartSemaphoreWaitNs = 2 * NSEC_PER_SEC;
// Bounds the wait for the vendor-server test connection in pushParam. The check keeps running on
// its queue after the wait gives up, but it writes only into its shared Check.
constexpr uint64_t kSocketCheckWaitNs = 2 * NSEC_PER_SEC;

// An empty address means no dispatched address, so callers fall back to the original push URL.
bool presentAndNotEmpty(const std::string& text) { return !text.empty(); }

} // namespace

// ------------------------------------------------------------------ A. guards

void QZMediaCaptureImpl::startLiveStream(CompletionBlock completion) {
    // Every refusal goes through here, so the completion always gets an error with code 1 and the
    // start state is left untouched. Refusals before the semaphore wait hold nothing that must be
    // given back.
    const auto refuse = [&completion](const char* message) {
        NSErrorPtr error;
        QZMediaCaptureUtils::checkErrorCodeWithError(1, message, &error);
        if (completion) completion(error);
    };
    // The checks run from cheapest to dearest. isToLive_ is set only in startBlock once a session
    // exists, so a second call during an in-flight start is caught by the semaphore wait instead.
    if (isToLive_.load()) return refuse("直播将要开始");
    if (isLiving_.load()) return refuse("直播过程中");
    {
        std::lock_guard lock(modulesMutex_);
        if (unInitRequested_) return refuse("直播类已释放，无法开始直播");
    }
    // The semaphore stays taken from here until startBlock or the failed claim below signals it,
    // so only one start road runs at a time. If it is not given back within 2 seconds, the start
    // is refused.
    if (dispatch_semaphore_wait(startliveStreamSemaphore_, dispatch_time(DISPATCH_TIME_NOW, kStartSemaphoreWaitNs)) != 0) {
        return refuse("直播尚未真正结束");
    }
    // The process-wide services carry one push: a second live capture object would take them over.
    if (!QZLivePushClaim::claim(this)) {
        // The semaphore was taken above, so it must be given back before refusing, or every later
        // start would time out.
        dispatch_semaphore_signal(startliveStreamSemaphore_);
        QZLogError("另一个直播类正在推流,同一进程只能有一路推流");
        return refuse("另一个直播类正在推流,同一进程只能有一路推流");
    }
    // A capture object made while another one pushed left the shared SEI manager alone.
    TRVSEIManager::shareInstance()->setSyncTimestampBaseline(sQZParaCtx_->syncTimestampBaseline);
    QZLogInfo("---开始直播---");
    // The road keeps the object alive until its completion has run.
    auto self = shared_from_this();
    // startBlock receives the outcome of the whole address road, and it is where the claim and the
    // semaphore are released on failure.
    createMediaLiveStreamWithErrorBlock([self, completion = std::move(completion)](bool ok, const NSErrorPtr& error) {
        self->startBlock(ok, error, completion);
    });
}

// ------------------------------------------------------------------ B. address choice

bool QZMediaCaptureImpl::checkPushUrl(const std::optional<std::string>& url, NSErrorPtr* error) const {
    // Only a missing URL fails here. An empty string passes and is left to dispatch and the
    // connection test.
    if (url) return true;
    QZMediaCaptureUtils::checkResultWithError(nullptr, "URL地址为空", error);
    QZLogError("URL地址为空,创建直播推流失败");
    return false;
}

void QZMediaCaptureImpl::createMediaLiveStreamWithErrorBlock(ResultBlock block) {
    const std::optional<std::string> url = pushUrl();
    // The address is masked before logging, and a missing URL is logged as empty.
    QZLogInfo("原始推流地址:%s,检测url合法性", QZMaskPushUrl(url.value_or(std::string())).c_str());
    NSErrorPtr error;
    if (!checkPushUrl(url, &error)) return block(false, error);
    // Only an RTMP output can publish: an FLV file output would report success and then never
    // go live, and could not be stopped.
    if (sQZParaCtx_->eOutFormatType != QZ_OUT_FMT_RTMP) {
        QZMediaCaptureUtils::checkErrorCodeWithError(1, "推流协议参数不合法,仅支持RTMP推流", &error);
        return block(false, error);
    }
    {
        std::lock_guard lock(m_mutex_livestream);
        // Any engine left from an earlier start is dropped before a new one is made, under the
        // same mutex that guards its creation.
        mediaLiveStream_.reset();
    }
    // When useSpeedResult accepts the URL, dispatch and the test connection are skipped, and the
    // engine opens on whatever livestreamUrl_ holds.
    if (useSpeedResult(*url)) return createInitMediaLiveStreamBlock(std::move(block));
    QZLogInfo("使用原始推流地址，进行GSLB调度");
    // This callback captures this without ownership. The dispatch task holds a shared reference to
    // the object until it calls liveStreamingToServerBlock.
    GSLBDispatch(*url, [this, block = std::move(block)](bool ok, const NSErrorPtr& dispatchError) {
        if (!ok) return block(false, dispatchError);
        // When ok is true, liveStreamingToServerBlock and pushParam have already set
        // livestreamUrl_, so the engine opens on the chosen address.
        createInitMediaLiveStreamBlock(block);
    });
}

// ------------------------------------------------------------------ C. dispatch

void QZMediaCaptureImpl::GSLBDispatch(const std::string& url, ResultBlock block) {
    // The dispatch task waits on this semaphore. It is signalled by gslbAnswer, or by the callback
    // when the dispatcher is already gone.
    auto semaphore = dispatch_semaphore_create(0);
    {
        std::lock_guard lock(stateMutex_);
        // A dispatch that gives no address must not send this push to the last push's address.
        ngbPushUrl_.clear();
    }
    auto self = shared_from_this();
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT),
                   [self, url, semaphore, block = std::move(block)] {
        // A fresh dispatcher is made for each start and stored in ngbUrl_, so that
        // liveStreamingToServerBlock and pushParam can read its status, servers and QoS type after
        // the wait.
        auto dispatch = QZDispatchManager::create();
        dispatch->setPushUrl(url);
        dispatch->setIsGoDirectCDN(self->isGoDirectCDN());
        dispatch->setPrivateConfig(self->sQZParaCtx_->privateConfig);
        {
            std::lock_guard lock(self->stateMutex_);
            self->ngbUrl_ = dispatch;
        }
        // The callback holds the dispatcher weakly so that it does not keep the dispatcher alive.
        // If the dispatcher is gone, the semaphore is still signalled so the wait ends early.
        std::weak_ptr<QZDispatchManager> weakDispatch = dispatch;
        dispatch->GSLBSyncWithURL([self, weakDispatch, semaphore](int32_t rule) {
            if (const auto strong = weakDispatch.lock()) {
                self->gslbAnswer(strong, rule, semaphore);
            } else {
                dispatch_semaphore_signal(semaphore);
            }
        });
        // Bounded: an answer, a notification or a speed-test result that never comes still
        // lets the start go on with what is known.
        if (dispatch_semaphore_wait(semaphore, dispatch_time(DISPATCH_TIME_NOW, kDispatchWaitNs)) != 0) {
            QZLogWarn("GSLB调度等待超时，使用已有结果继续推流");
        }
        // This runs on the global queue whether the wait succeeded or timed out, and it reads
        // whatever the dispatcher and ngbPushUrl_ hold by then.
        self->liveStreamingToServerBlock(block);
    });
}

// Handles the dispatch answer. It stores the upload-log tag, records GSLB timing for statistics
// and SEI, and applies the resolution switch. It then decides whether a speed test or a network
// diagnosis runs before the semaphore is signalled; each branch signals it either directly or
// through afterSpeed.
void QZMediaCaptureImpl::gslbAnswer(const std::shared_ptr<QZDispatchManager>& dispatch, int32_t rule,
                                const dispatch_semaphore_t& semaphore) {
    QZLogInfo("服务器下发日志参数:%ld", static_cast<long>(rule));
    // A private deployment dispatches nothing: its 0 is no answer, and must not arm an upload that
    // the next push of any application sharing the data folder would carry out.
    if (!sQZParaCtx_->privateConfig) {
        int64_t tag = rule;
        // Example: rule 1 arms file logging at level 4 and stores tag 1. Rule 0 does the same only
        // when uploadLog is set, and otherwise stores 0. Any other rule, say 2, is stored
        // unchanged.
        if (rule == 1 || (rule == 0 && sQZParaCtx_->uploadLog)) {
            applyTraceLevel(4);
            isLogToFile(true);
            tag = 1;
        } else if (rule == 0) {
            tag = 0;
        }
        QZDataSetting::setUploadLogTag(tag);
    }

    // These are copied under stateMutex_ for initStatistics, which passes the connect time on to
    // the reporter.
    const float connectTime = dispatch->gslbConnectTime();
    const uint64_t serverTime = dispatch->gslbTime();
    {
        std::lock_guard lock(stateMutex_);
        gslbConnectTime_ = connectTime;
        gslbTime_ = serverTime;
    }
    TRVSEIManager::shareInstance()->changeGslbTime(connectTime, serverTime);

    const nlohmann::json rules = dispatch->responseDic();
    if (rules.is_object()) {
        if (const auto it = rules.find("res_switch_v2_4_0"); it != rules.end()) {
            // The flag may arrive as a boolean or a number. A number counts as on when it is
            // non-zero, as 1 or 0.5 would, and any other type counts as off.
            const bool on = it->is_boolean() ? it->get<bool>() : (it->is_number() && it->get<double>() != 0);
            if (const auto video = videoEncodeManager()) video->resetResSwitch(on);
        }
    }
    // A response that is not an object carries no speed test or commands, so the dispatch wait
    // ends here.
    if (!rules.is_object()) {
        dispatch_semaphore_signal(semaphore);
        return;
    }
    bool speedTest = false;
    if (const auto it = rules.find("speedTest"); it != rules.end()) {
        speedTest = it->is_boolean() ? it->get<bool>() : (it->is_number() && it->get<double>() != 0);
    }
    // A cmds entry that is present but null counts as no commands.
    const bool hasCommands = rules.contains("cmds") && !rules["cmds"].is_null();
    auto self = shared_from_this();
    if (speedTest && hasCommands) {
        // The test's end ends the dispatch wait, also when it finds no candidate to measure.
        const auto afterSpeed = [self, rules, semaphore] {
            self->startNetworkDiagnoser(rules);
            dispatch_semaphore_signal(semaphore);
        };
        internalSpeed(dispatch, [afterSpeed](const std::vector<SpeedResultRow>&) { afterSpeed(); }, afterSpeed, true);
    } else if (speedTest) {
        // Without commands, the speed test is bracketed by start and stop notifications, and the
        // stop is posted just before the wait is released.
        NSNotificationCenter::defaultCenter()->post(QZ_LiveStreaming_SpeedStart, self->notificationObject());
        const auto afterSpeed = [self, semaphore] {
            NSNotificationCenter::defaultCenter()->post(QZ_LiveStreaming_SpeedStop, self->notificationObject());
            dispatch_semaphore_signal(semaphore);
        };
        internalSpeed(dispatch, [afterSpeed](const std::vector<SpeedResultRow>&) { afterSpeed(); }, afterSpeed, true);
    } else if (hasCommands) {
        // The diagnosis runs on its own: only its start comes before the signal, not its results.
        startNetworkDiagnoser(rules);
        dispatch_semaphore_signal(semaphore);
    } else {
        dispatch_semaphore_signal(semaphore);
    }
}

void QZMediaCaptureImpl::startNetworkDiagnoser(const nlohmann::json& rules) {
    // Results arrive later through the shared diagnoser, so the object is held weakly and a result
    // that comes after teardown is dropped.
    std::weak_ptr<QZMediaCaptureImpl> weakSelf = weak_from_this();
    const auto upload = [weakSelf](const nlohmann::json& results) {
        const auto self = weakSelf.lock();
        if (!self) return;
        std::lock_guard lock(self->m_mutex_updateStatistics);
        // updateStatistics_ can be null between closeStatistics and the next initStatistics, and
        // results arriving then are discarded.
        if (self->updateStatistics_) self->updateStatistics_->requestNetworkDiagnoserUpload(results);
    };
    TRVNetworkDiagnoser::shareInstance()->startNetworkDiagnoser(
        rules,
        [upload](const nlohmann::json& pingRequest) {
            // A ping request from the diagnoser starts a continuous ping. Each ping result is
            // wrapped in a one-element array, the same shape as a batch upload.
            TRVNetworkDiagnoser::shareInstance()->startContinuousPingDiagnoser(
                pingRequest, [upload](const nlohmann::json& result) { upload(nlohmann::json::array({result})); });
        },
        upload);
}

void QZMediaCaptureImpl::speedStartNotification() {
    NSNotificationCenter::defaultCenter()->post(QZ_LiveStreaming_SpeedStart, notificationObject());
}

void QZMediaCaptureImpl::speedStopNotification() {
    NSNotificationCenter::defaultCenter()->post(QZ_LiveStreaming_SpeedStop, notificationObject());
}

// ------------------------------------------------------------------ D. acting on the dispatch

void QZMediaCaptureImpl::liveStreamingToServerBlock(ResultBlock block) {
    // Turns the dispatcher's status into ngbPushUrl_. Status 0 keeps the original URL, 1 takes the
    // dispatched address when it is non-empty, and 2 tries a CDN vendor chosen by cdntype. Any
    // other status leaves ngbPushUrl_ empty. Every road ends in pushParam, except a vendor
    // callback that runs after the object is gone.
    std::shared_ptr<QZDispatchManager> dispatch;
    std::string url;
    {
        std::lock_guard lock(stateMutex_);
        dispatch = ngbUrl_;
        url = pushUrl_.value_or(std::string());
    }
    // With no dispatcher stored, pushParam falls back to the original URL.
    if (!dispatch) return pushParam(std::move(block));
    const auto setDispatched = [this](const std::string& address) {
        std::lock_guard lock(stateMutex_);
        ngbPushUrl_ = address;
    };
    switch (dispatch->status()) {
    case 0:
        setDispatched(url);
        return pushParam(std::move(block));
    case 1:
        QZLogInfo("GSLB调度成功");
        // An empty dispatched address leaves ngbPushUrl_ cleared, so pushParam falls back to the
        // original URL.
        if (presentAndNotEmpty(dispatch->pushUrl())) setDispatched(dispatch->pushUrl());
        return pushParam(std::move(block));
    case 2:
        break;
    default:
        return pushParam(std::move(block));
    }
    QZLogInfo("GSLB调度失败");
    std::weak_ptr<QZMediaCaptureImpl> weakSelf = weak_from_this();
    std::weak_ptr<QZDispatchManager> weakDispatch = dispatch;
    switch (dispatch->cdntype()) {
    case 1:
        dispatch->getBestUrlWANGSUPath([weakSelf, weakDispatch, url, block](bool success) {
            const auto self = weakSelf.lock();
            // If the object has gone, the road stops here and the completion never runs.
            if (!self) return;
            const auto strong = weakDispatch.lock();
            std::string dispatched;
            {
                std::lock_guard lock(self->stateMutex_);
                if (success && strong && presentAndNotEmpty(strong->pushUrl())) self->ngbPushUrl_ = strong->pushUrl();
                if (!success || self->ngbPushUrl_.rfind("rtmp://", 0) != 0) self->ngbPushUrl_ = url;
                self->cdnType_ = "ws";
            }
            self->pushParam(block);
        });
        return;
    case 3:
        // Vendor type 3 differs: a successful answer with an empty address leaves ngbPushUrl_ as
        // it was, cleared at dispatch start, so pushParam uses the original URL.
        dispatch->getBestUrlDNIONPath([weakSelf, weakDispatch, url, block](bool success) {
            const auto self = weakSelf.lock();
            if (!self) return;
            const auto strong = weakDispatch.lock();
            {
                std::lock_guard lock(self->stateMutex_);
                if (success && strong && presentAndNotEmpty(strong->pushUrl())) {
                    self->ngbPushUrl_ = strong->pushUrl();
                } else if (!success) {
                    self->ngbPushUrl_ = url;
                }
                self->cdnType_ = "dnlive";
            }
            self->pushParam(block);
        });
        return;
    default:
        // An unknown vendor type falls back to the original URL.
        setDispatched(url);
        return pushParam(std::move(block));
    }
}

// ------------------------------------------------------------------ E. test connections

void QZMediaCaptureImpl::pushParam(ResultBlock block) {
    // Chooses the push address, taking the dispatched one if present and the original otherwise,
    // and resets QoS from the dispatcher. It then hands the server lists to the CDN strategy,
    // whose answer may replace the address and CDN type. For any type other than zembrix, the
    // answer must pass a socket test before the road goes on.
    std::shared_ptr<QZDispatchManager> dispatch;
    nlohmann::json params = nlohmann::json::object();
    std::string chosen;
    {
        std::lock_guard lock(stateMutex_);
        dispatch = ngbUrl_;
        livestreamUrl_ = presentAndNotEmpty(ngbPushUrl_) ? ngbPushUrl_ : pushUrl_.value_or(std::string());
        chosen = livestreamUrl_;
        qosControlMessage_ = QosControlMessage{};
        // The QoS type comes from the dispatcher, or is 1 without one, and is forced to 0 when QoS
        // is off in the video settings. For example, dispatcher type 2 with QoS off gives 0.
        qosControlMessage_.qos_type = dispatch ? static_cast<uint32_t>(dispatch->qosType()) : 1;
        if (!sQZParaCtx_->sQZVideoParaCtx->isQosOn) qosControlMessage_.qos_type = 0;
        if (dispatch) {
            const auto servers = dispatch->rtmpServers();
            // Empty server lists are left out of the parameters rather than sent empty.
            if (servers.is_array() && !servers.empty()) params["rtmpservers"] = servers;
            const auto cdn = dispatch->cdnServers();
            if ((cdn.is_array() || cdn.is_object()) && !cdn.empty()) params["cdnserver"] = cdn;
        }
        params["pushUrl"] = chosen;
        params["cdnType"] = cdnType_;
    }
    auto strategy = QZCDNStrategy::create();
    {
        std::lock_guard lock(stateMutex_);
        // Stored so that the strategy, and the callback it keeps, live as long as this object
        // holds it.
        cdnStrategy_ = strategy;
    }
    // The strategy keeps its callback while this object keeps the strategy: the road's references
    // are handed over once, so that no cycle outlives the answer.
    struct Road {
        std::shared_ptr<QZMediaCaptureImpl> self;
        ResultBlock block;
    };
    auto road = std::make_shared<std::optional<Road>>(Road{shared_from_this(), std::move(block)});
    strategy->connectToZembrix(params, [road](const QZConnectResultPtr& result,
                                              const std::optional<std::vector<QZConnectResultPtr>>& reachable) {
        // A second answer finds the road empty and is ignored.
        if (!road->has_value()) return;
        const auto self = std::move((*road)->self);
        const auto block = std::move((*road)->block);
        // The road is emptied here, so the strategy's stored callback no longer refers to the
        // object or the completion.
        road->reset();
        std::string url;
        std::string type;
        {
            std::lock_guard lock(self->stateMutex_);
            // A null result keeps the address and CDN type chosen above.
            if (result) {
                self->livestreamUrl_ = result->url;
                self->cdnType_ = result->cdnType;
            }
            if (self->cdnType_ == "zembrix") {
                if (self->sQZParaCtx_->streamTimestampPassthrough) self->livestreamUrl_ += "&noJitter=true";
                if (reachable && !reachable->empty()) {
                    nlohmann::json servers = nlohmann::json::object();
                    for (const auto& server : *reachable) {
                        if (!server || server->url.empty()) continue;
                        // Each reachable server becomes an entry from its url to its type and
                        // connect time with two decimals; for example, a zembrix server at 35.4
                        // gives zembrix-35.40. Entries without a URL are skipped.
                        char text[512];
                        std::snprintf(text, sizeof(text), "%s-%.2f", server->cdnType.c_str(),
                                      static_cast<double>(server->connectTime));
                        servers[server->url] = text;
                    }
                    // Replaced only when the list has servers; otherwise the previous value stays
                    // for initStatistics.
                    self->availableServers_ = servers;
                }
            }
            url = self->livestreamUrl_;
            type = self->cdnType_;
        }
        // For zembrix, the road goes on with no socket check of its own.
        if (type == "zembrix") return block(true, nullptr);

        // A CDN vendor's server: one test connection, at most 2 seconds.
        struct Check {
            // Starts at 1, so the check counts as failed until it writes a result.
            std::atomic<int32_t> code{1};
            std::shared_ptr<const NSError> cause;  // written before `done` is signalled
        };
        auto check = std::make_shared<Check>();
        auto done = dispatch_semaphore_create(0);
        // The check captures shared copies, so a finish that comes after the timeout writes only
        // into objects no one reads.
        dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT), [self, url, check, done] {
            check->code.store(self->CheckRtmpUrlIsValid(url, &check->cause));
            dispatch_semaphore_signal(done);
        });
        NSErrorPtr error;
        if (dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, kSocketCheckWaitNs)) != 0) {
            QZMediaCaptureUtils::checkErrorCodeWithError(1, "连接不上服务器", &error);
            // A timeout carries ETIMEDOUT as its cause, while a check that finished and failed
            // carries the socket's last error instead.
            error->underlyingError = NSError::make(NSPOSIXErrorDomain, ETIMEDOUT, std::strerror(ETIMEDOUT));
            QZLogError("连接超时，连接地址失败：%s", QZMaskPushUrl(url).c_str());
            return block(false, error);
        }
        if (check->code.load() != 0) {
            QZMediaCaptureUtils::checkErrorCodeWithError(1, "连接不上服务器", &error);
            // Read only after the semaphore, which orders this read after the write on the check's
            // queue.
            error->underlyingError = check->cause;
            QZLogError("连接地址失败：%s", QZMaskPushUrl(url).c_str());
            return block(false, error);
        }
        block(true, nullptr);
    });
}

// Returns 0 when the socket connects and 1 otherwise, and stores the socket's last error in cause
// when a pointer is given.
int32_t QZMediaCaptureImpl::CheckRtmpUrlIsValid(const std::string& url, std::shared_ptr<const NSError>* cause) {
    TRVSocketConnect connect;
    const int32_t code = connect.connectToServer(url) ? 0 : 1;
    if (cause) *cause = connect.lastError();
    QZMediaCaptureUtils::checkErrorCodeWithError(code, "无法连接到服务器,可能是用户网络差，或者用户的地址非泽布云播地址",
                                                 nullptr);
    return code;
}

// ------------------------------------------------------------------ F. engine and output

void QZMediaCaptureImpl::createInitMediaLiveStreamBlock(ResultBlock block) {
    // Reads the chosen address and QoS under stateMutex_, then creates and opens the engine under
    // m_mutex_livestream, and reports the connect status. On failure it tears down both the engine
    // and the reporter before reporting the error.
    std::string url;
    QosControlMessage qos;
    {
        std::lock_guard lock(stateMutex_);
        url = livestreamUrl_;
        qos = qosControlMessage_;
    }
    QZLogInfo("真正推流地址:%s", QZMaskPushUrl(url).c_str());
    NSErrorPtr error;
    uint32_t code = 0;
    {
        std::lock_guard lock(m_mutex_livestream);
        code = CreateMediaLiveStream(mediaLiveStream_, mediaCallback_, resolutionCallBack_);
        // A zero code with no engine still counts as failure, so the later steps can dereference
        // mediaLiveStream_.
        if (code == 0 && !mediaLiveStream_) code = 1;
    }
    if (!QZMediaCaptureUtils::checkErrorCodeWithError(static_cast<int32_t>(code), "创建直播类失败", &error)) {
        return block(false, error);
    }
    std::string peerAddress;
    {
        std::lock_guard lock(m_mutex_livestream);
        // When peerAddress comes back non-empty, it becomes linkAddress_ for the reporter.
        code = mediaLiveStream_->InitOutMedia(url.c_str(), sQZParaCtx_->eOutFormatType, sQZParaCtx_->eOutStreamType,
                                              qos, &peerAddress);
    }
    const bool opened =
        QZMediaCaptureUtils::checkErrorCodeWithError(static_cast<int32_t>(code), "无法连接到服务器,创建直播推流失败", &error);
    // The reporter is created and told the outcome whether or not the engine opened.
    sendRtmpCheckUrl(opened, peerAddress);
    if (!opened) {
        // The cause is read before destroyEngine drops the engine that holds it.
        error->underlyingError = engineErrorCause();
        destroyEngine();
        // The reporter of a start that never connected must not serve the next start.
        closeStatistics();
        return block(false, error);
    }
    QZLogInfo("初始化直播类MediaLiveStream成功");
    // Cleared only after a successful open.
    ReleaseMedia_.store(false);
    block(true, nullptr);
}

// Sets linkAddress_ before initStatistics creates the reporter, so a new reporter carries it.
void QZMediaCaptureImpl::sendRtmpCheckUrl(bool opened, const std::string& peerAddress) {
    if (!peerAddress.empty()) {
        std::lock_guard lock(stateMutex_);
        linkAddress_ = peerAddress;
    }
    std::lock_guard lock(m_mutex_updateStatistics);
    initStatistics();
    if (updateStatistics_) updateStatistics_->sendConnectStatus(opened);
}

std::shared_ptr<const NSError> QZMediaCaptureImpl::engineErrorCause() {
    std::lock_guard lock(m_mutex_livestream);
    return mediaLiveStream_ ? mediaLiveStream_->GetLastErrorCause() : nullptr;
}

// UnitOutMedia runs before DestroyMediaLiveStream, and the pointer is reset so a repeated call
// does nothing.
void QZMediaCaptureImpl::destroyEngine() {
    std::lock_guard lock(m_mutex_livestream);
    if (!mediaLiveStream_) return;
    mediaLiveStream_->UnitOutMedia();
    DestroyMediaLiveStream(mediaLiveStream_);
    mediaLiveStream_.reset();
}

// ------------------------------------------------------------------ G. start block

void QZMediaCaptureImpl::startBlock(bool ok, const NSErrorPtr& error, const CompletionBlock& completion) {
    // A failed road gives back the claim and the semaphore taken in startLiveStream before the
    // completion runs.
    if (!ok) {
        QZLogInfo("地址连接失败，不允许开始直播");
        QZLivePushClaim::release(this);
        dispatch_semaphore_signal(startliveStreamSemaphore_);
        if (completion) completion(error);
        return;
    }
    QZLogInfo("地址连接成功，允许开始直播");

    auto session = std::make_shared<PushSession>();
    // Visible to a stop from here on; the stop waits until the pipeline is up.
    std::unique_lock starting(session->startMutex);
    {
        std::lock_guard lock(modulesMutex_);
        if (!unInitRequested_) {
            // The video manager is used unless the stream is audio-only, and the audio manager
            // unless it is video-only. A null manager is skipped at start.
            session->videoManager = streamType() != QZ_HAVE_AUDIO ? videoEncodeManager_ : nullptr;
            session->audioManager = streamType() != QZ_HAVE_VIDEO ? audioEncodeManager_ : nullptr;
            session->owner = shared_from_this();
            std::lock_guard stateLock(stateMutex_);
            session_ = session;
            // Set before the pipeline starts: the push may go live at its first frames.
            isToLive_.store(true);
        } else {
            // Unlocked before the session is dropped, because the lock refers to the session's
            // mutex.
            starting.unlock();
            session.reset();
        }
    }
    if (!session) {
        // The object was ended while the start was on its way.
        destroyEngine();
        closeStatistics();
        QZLivePushClaim::release(this);
        dispatch_semaphore_signal(startliveStreamSemaphore_);
        NSErrorPtr refused;
        QZMediaCaptureUtils::checkErrorCodeWithError(1, "直播类已释放，无法开始直播", &refused);
        if (completion) completion(refused);
        return;
    }

    // Installed after the session is published and before the pipeline starts.
    installErrorBlock(session);
    unsupportedPixelFormatLogged_.store(false);
    QZLogInfo("---直播正常开始---");
    TRVAVBaseTimer::shareInstance()->startLiving();
    {
        std::lock_guard lock(m_mutex_livestream);
        IMediaLiveStream* engine = mediaLiveStream_.get();
        // Audio, then video, then the sender all get the same engine under m_mutex_livestream, so
        // destroyEngine cannot remove it partway through.
        if (session->audioManager) session->audioManager->startAudioLiveStream(engine);
        if (session->videoManager) session->videoManager->startVideoLiveStream(engine);
        TRVAVSendManager::shareInstance()->startAVLiveStream(engine, sQZParaCtx_);
    }
    {
        std::lock_guard lock(m_mutex_updateStatistics);
        // The reporter may be null if closeStatistics ran in the meantime.
        if (updateStatistics_) updateStatistics_->startHeartBeat();
    }
    // Released before the completion, so a stop waiting on the session can go on.
    starting.unlock();
    if (completion) completion(nullptr);
}
