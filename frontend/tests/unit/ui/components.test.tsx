import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Save } from "lucide-react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Button, CodeBlock, InlineState, Modal, Panel, Tabs, Toggle } from "../../../ui";

afterEach(cleanup);

describe("Modal", () => {
  it("renders nothing when closed", () => {
    const { container } = render(<Modal open={false} title="t" onClose={() => {}} />);
    expect(container.innerHTML).toBe("");
  });

  it("closes from the backdrop and the close button, not from clicks inside", () => {
    const onClose = vi.fn();
    render(
      <Modal open title="标题" subtitle="说明" onClose={onClose} actions={<button type="button">确定</button>}>
        <p>内容</p>
      </Modal>,
    );
    fireEvent.click(screen.getByText("内容"));
    fireEvent.click(screen.getByText("确定"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    fireEvent.click(document.querySelector(".modal-backdrop")!);
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["without close-on-backdrop only the close button closes", { closeOnBackdrop: false }, 1],
    ["a dialog that is not dismissible cannot be closed by the user", { dismissible: false }, 0],
  ])("%s", (_name, props, closes) => {
    const onClose = vi.fn();
    render(<Modal open title="标题" onClose={onClose} {...props} />);
    fireEvent.click(document.querySelector(".modal-backdrop")!);
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    expect(onClose).toHaveBeenCalledTimes(closes);
  });
});

describe("Tabs", () => {
  it("marks the selected tab and reports the clicked key", () => {
    const onChange = vi.fn();
    render(
      <Tabs
        value="video"
        onChange={onChange}
        items={[
          { key: "image", label: "图像" },
          { key: "video", label: "视频" },
        ]}
      />,
    );
    expect(screen.getByRole("tablist")).toBeTruthy();
    const [image, video] = screen.getAllByRole("tab");
    expect(image.getAttribute("aria-selected")).toBe("false");
    expect(video.getAttribute("aria-selected")).toBe("true");
    expect(video.className).toBe("tab tab-active");
    fireEvent.click(image);
    expect(onChange).toHaveBeenCalledWith("image");
  });
});

describe("controls", () => {
  it("Toggle reports the opposite value", () => {
    const onChange = vi.fn();
    render(<Toggle checked label="自动" onChange={onChange} />);
    const toggle = screen.getByRole("button");
    expect(toggle.className).toBe("toggle toggle-on");
    fireEvent.click(toggle);
    expect(onChange).toHaveBeenCalledWith(false);
  });

  it("Button defaults to a secondary button and draws its icon at 16 px", () => {
    const onClick = vi.fn();
    render(
      <Button icon={<Save />} className="wide" onClick={onClick}>
        保存
      </Button>,
    );
    const button = screen.getByRole("button", { name: "保存" });
    expect(button.className).toBe("button button-secondary wide");
    expect(button.getAttribute("type")).toBe("button");
    expect(button.querySelector("svg")?.getAttribute("width")).toBe("16");
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalled();
  });

  it.each([
    ["danger", "lucide-circle-alert"],
    ["ok", "lucide-circle-check"],
    ["warn", "lucide-circle-minus"],
    ["neutral", "lucide-loader-circle"],
  ])("InlineState %s draws %s", (tone, icon) => {
    const { container } = render(<InlineState tone={tone} title="t" />);
    expect(container.querySelector(`.inline-state-${tone} svg`)?.getAttribute("class")).toContain(icon);
  });

  it("Panel passes its properties on and CodeBlock limits its height", () => {
    const { container } = render(
      <Panel className="extra" id="p" data-x="1">
        <CodeBlock text="log" maxHeight={120} />
      </Panel>,
    );
    const panel = container.querySelector("#p")!;
    expect(panel.className).toBe("panel extra");
    expect(panel.getAttribute("data-x")).toBe("1");
    expect(container.querySelector<HTMLElement>("pre.code-block")?.style.maxHeight).toBe("120px");
  });
});
