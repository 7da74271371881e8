// The dialog that offers the phone app: a QR code of the download address, made each time it opens.
import { useEffect, useState } from "react";
import QRCode from "qrcode";
import { Copy, Info } from "lucide-react";
import { Button, InlineState, Modal } from "../../ui";
import { appStore } from "../../data/store";
import { copyText } from "../../ui/clipboard";
import { phoneAppDownloadUrl } from "./appDownload";

/** The code's image while it is made ("") and once made, or null when it could not be drawn. */
type QrImage = string | null;

export function DownloadDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [qr, setQr] = useState<QrImage>("");
  const url = phoneAppDownloadUrl();

  useEffect(() => {
    if (!open) return;
    let current = true;
    setQr("");
    QRCode.toDataURL(url, { width: 240, margin: 1 }).then(
      (image) => {
        if (current) setQr(image);
      },
      () => {
        if (current) setQr(null);
      },
    );
    return () => {
      // A code that arrives after the dialog closed is dropped.
      current = false;
      setQr("");
    };
  }, [open, url]);

  async function copy() {
    if (await copyText(url)) appStore.getState().pushToast({ tone: "ok", title: "链接已复制" });
  }

  return (
    <Modal open={open} title="下载手机端 App" subtitle="让客户用手机扫码下载安装 Mobrixa" onClose={onClose}>
      <div className="phone-download">
        {qr ? (
          <img className="phone-download-qr" src={qr} width={240} height={240} alt="手机端 App 下载二维码" />
        ) : (
          <div className="phone-download-qr phone-download-pending">{qr === null ? "二维码生成失败" : "二维码生成中..."}</div>
        )}
        <p>让客户用手机相机/浏览器扫码，或复制下方链接在手机里打开下载。</p>
        <div className="phone-download-link">
          <span className="mono">{url}</span>
          <Button icon={<Copy />} onClick={() => void copy()}>
            复制
          </Button>
        </div>
        <InlineState
          tone="neutral"
          icon={<Info size={16} />}
          title="安装三步"
          description="① 手机文件管理器点 apk 安装　② 小米/红米先到开发者选项关「MIUI 优化」　③ 开无障碍若变灰，到 应用信息→右上角⋮→允许受限的设置。"
        />
      </div>
    </Modal>
  );
}
