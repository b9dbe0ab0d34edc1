#include "service/modules.h"

#include <memory>

#include "service/capture/capture.h"
#include "service/pipeline/pipeline.h"
#include "service/update/update.h"

namespace tarvex {

ServiceHandlers CreateServiceModules(ServiceContext& ctx) {
  auto capture = std::make_shared<Capture>(ctx.config, ctx.channels, ctx.log, ctx.captureLoop, ctx.clock);
  capture->ReportTo(ctx.status);
  auto compressor = std::make_shared<Compressor>(ctx.config, ctx.channels, ctx.log);
  auto uploader = std::make_shared<Uploader>(ctx.config, ctx.log);
  uploader->OnOutcome([&status = ctx.status](bool ok, const std::string& detail) { status.SetLastUpload(ok, detail); });
  auto updater =
      std::make_shared<Updater>(ctx.config, ctx.log, ctx.downloadUpdateTimer, ctx.downloadProgressTimer);

  ServiceHandlers h;
  h.setFirstRawFileNames = [capture] { capture->SetFirstRawFileNames(); };
  h.openChannels = [capture](StartUpDone done) { capture->OpenChannels(std::move(done)); };
  h.closeLinks = [capture] { capture->Close(); };
  h.dataLogTimer = [capture] { capture->DataLogTimerTimer(); };
  h.gzTimer = [compressor] { compressor->GzTimerTimer(); };
  h.sqsTimer = [uploader] { uploader->SQSTimerTimer(); };
  h.appUpdateTimer = [updater] { updater->AppUpdateTimerTimer(); };
  h.downloadUpdateTimer = [updater] { updater->DownloadUpdateTimerTimer(); };
  h.downloadProgressTimer = [updater] { updater->DownloadProgressTimerTimer(); };
  return h;
}

}  // namespace tarvex
