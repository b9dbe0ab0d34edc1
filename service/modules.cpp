#include "service/modules.h"

#include <memory>

#include "capture/capture.h"
#include "pipeline/pipeline.h"
#include "update/update.h"

namespace tarvex {
namespace {

// The channels' buffers and raw file names live and die with capture; the
// compressor only asks capture which raw files are current.
struct CaptureWithChannels {
  explicit CaptureWithChannels(ServiceContext& ctx)
      : capture(ctx.config, channels, ctx.log, ctx.captureLoop, ctx.clock) {}
  PbxChannels channels;
  Capture capture;
};

}  // namespace

ServiceHandlers CreateServiceModules(ServiceContext& ctx) {
  auto owner = std::make_shared<CaptureWithChannels>(ctx);
  std::shared_ptr<Capture> capture(owner, &owner->capture);
  capture->ReportTo(ctx.status);
  auto compressor = std::make_shared<Compressor>(ctx.config, *capture, ctx.log);
  // A tick never runs into the next: what it could not send in its interval
  // waits for that one.
  auto uploader = std::make_shared<Uploader>(
      ctx.config, ctx.log,
      UploadOptions{{}, ctx.config.uploadConcurrency, std::chrono::seconds(ctx.config.uploadIntervalS)});
  uploader->OnOutcome([&status = ctx.status](bool ok, const std::string& detail) { status.SetLastUpload(ok, detail); });
  auto updater =
      std::make_shared<Updater>(ctx.config, ctx.log, ctx.downloadUpdateTimer, ctx.downloadProgressTimer);
  updater->OnProgress([&status = ctx.status](const std::string& detail) { status.SetUpdate(detail); });

  ServiceHandlers h;
  h.setFirstRawFileNames = [capture] { capture->SetFirstRawFileNames(); };
  h.openChannels = [capture](StartUpDone done) { capture->OpenChannels(std::move(done)); };
  h.closeLinks = [capture] { capture->Close(); };
  h.dataLogTimer = [capture] { capture->DataLogTimerTimer(); };
  h.gzTimer = [compressor, capture] { compressor->GzTimerTimer(); };
  h.sqsTimer = [uploader] { uploader->SQSTimerTimer(); };
  h.appUpdateTimer = [updater] { updater->AppUpdateTimerTimer(); };
  h.downloadUpdateTimer = [updater] { updater->DownloadUpdateTimerTimer(); };
  h.downloadProgressTimer = [updater] { updater->DownloadProgressTimerTimer(); };
  return h;
}

}  // namespace tarvex
