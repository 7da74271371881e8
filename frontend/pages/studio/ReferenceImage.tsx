// The reference picture of a form: its name or a note that none is chosen, a chooser and a clear button.
import { useRef, type ChangeEvent } from "react";
import { ImagePlus, X } from "lucide-react";
import { Button, Chip } from "../../ui";
import { errorText } from "../../data/notifications";
import { readFileAsDataUrl } from "./readFileAsDataUrl";

export function ReferenceImage({
  name,
  onChosen,
  onClear,
  onFailure,
}: {
  name: string;
  onChosen: (dataUrl: string, name: string) => void;
  onClear: () => void;
  onFailure: (text: string) => void;
}) {
  const input = useRef<HTMLInputElement>(null);

  async function choose(event: ChangeEvent<HTMLInputElement>) {
    const element = event.currentTarget;
    const file = element.files?.[0];
    try {
      if (file) onChosen(await readFileAsDataUrl(file), file.name);
    } catch (error) {
      onFailure(errorText(error) || "file_read_failed");
    } finally {
      // Emptied, so that choosing the same file again fires again.
      element.value = "";
    }
  }

  return (
    <div className="reference-row">
      <span className="reference-label">参考图</span>
      {name ? <Chip tone="ok">{name}</Chip> : <span className="reference-none">未选择参考图</span>}
      <input ref={input} type="file" accept="image/*" hidden onChange={(event) => void choose(event)} />
      <Button variant="secondary" icon={<ImagePlus />} onClick={() => input.current?.click()}>
        选择图片
      </Button>
      {name ? (
        <Button variant="quiet" icon={<X />} onClick={onClear}>
          清除
        </Button>
      ) : null}
    </div>
  );
}
