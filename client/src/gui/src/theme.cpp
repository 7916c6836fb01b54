#include "theme.hpp"

namespace harborvale::gui {

void apply_theme(ImGuiStyle& style, const Palette& p) {
  // Shape first, from the toolkit's defaults, so nothing of the last frame's
  // theme survives a switch between light and dark.
  style = ImGuiStyle();
  style.FrameRounding = kWidgetRounding;
  style.GrabRounding = kWidgetRounding;
  style.PopupRounding = kWidgetRounding;
  style.FrameBorderSize = 1.0f;
  // The two panels are edge to edge; an outline would sit between them.
  style.WindowBorderSize = 0.0f;

  ImVec4* c = style.Colors;
  for (int i = 0; i < ImGuiCol_COUNT; ++i) c[i] = colour_vec(p.text);
  const ImVec4 none(0, 0, 0, 0);

  c[ImGuiCol_Text] = colour_vec(p.text);
  c[ImGuiCol_TextDisabled] = colour_vec(p.muted_text);
  c[ImGuiCol_WindowBg] = colour_vec(p.background);
  c[ImGuiCol_ChildBg] = none;
  c[ImGuiCol_PopupBg] = colour_vec(p.surface);
  c[ImGuiCol_Border] = colour_vec(p.border);
  c[ImGuiCol_BorderShadow] = none;

  // Widgets at rest and hovered: surface fill in a border-coloured outline;
  // pressed or held: accent soft (the accent outline is drawn by the widgets).
  c[ImGuiCol_FrameBg] = colour_vec(p.surface);
  c[ImGuiCol_FrameBgHovered] = colour_vec(p.surface);
  c[ImGuiCol_FrameBgActive] = colour_vec(p.accent_soft);
  c[ImGuiCol_Button] = colour_vec(p.surface);
  c[ImGuiCol_ButtonHovered] = colour_vec(p.surface);
  c[ImGuiCol_ButtonActive] = colour_vec(p.accent_soft);
  c[ImGuiCol_CheckMark] = colour_vec(p.accent);
  c[ImGuiCol_SliderGrab] = colour_vec(p.accent);
  c[ImGuiCol_SliderGrabActive] = colour_vec(p.accent);

  // Open and selected items: accent.
  c[ImGuiCol_Header] = colour_vec(p.accent);
  c[ImGuiCol_HeaderHovered] = colour_vec(p.accent_soft);
  c[ImGuiCol_HeaderActive] = colour_vec(p.accent_soft);
  c[ImGuiCol_Tab] = colour_vec(p.surface);
  c[ImGuiCol_TabHovered] = colour_vec(p.accent_soft);
  c[ImGuiCol_TabActive] = colour_vec(p.accent);
  c[ImGuiCol_TabUnfocused] = colour_vec(p.surface);
  c[ImGuiCol_TabUnfocusedActive] = colour_vec(p.accent);
  c[ImGuiCol_TitleBg] = colour_vec(p.surface);
  c[ImGuiCol_TitleBgActive] = colour_vec(p.surface);
  c[ImGuiCol_TitleBgCollapsed] = colour_vec(p.surface);
  c[ImGuiCol_MenuBarBg] = colour_vec(p.surface);

  c[ImGuiCol_Separator] = colour_vec(p.border);
  c[ImGuiCol_SeparatorHovered] = colour_vec(p.border);
  c[ImGuiCol_SeparatorActive] = colour_vec(p.accent);
  c[ImGuiCol_ScrollbarBg] = none;
  c[ImGuiCol_ScrollbarGrab] = colour_vec(p.border);
  c[ImGuiCol_ScrollbarGrabHovered] = colour_vec(p.neutral);
  c[ImGuiCol_ScrollbarGrabActive] = colour_vec(p.accent);
  c[ImGuiCol_ResizeGrip] = none;
  c[ImGuiCol_ResizeGripHovered] = colour_vec(p.accent_soft);
  c[ImGuiCol_ResizeGripActive] = colour_vec(p.accent);

  c[ImGuiCol_PlotLines] = colour_vec(p.accent);
  c[ImGuiCol_PlotLinesHovered] = colour_vec(p.accent);
  c[ImGuiCol_PlotHistogram] = colour_vec(p.accent);
  c[ImGuiCol_PlotHistogramHovered] = colour_vec(p.accent);
  c[ImGuiCol_TableHeaderBg] = colour_vec(p.surface);
  c[ImGuiCol_TableBorderStrong] = colour_vec(p.border);
  c[ImGuiCol_TableBorderLight] = colour_vec(p.border);
  c[ImGuiCol_TableRowBg] = none;
  c[ImGuiCol_TableRowBgAlt] = colour_vec(p.background);

  // Selected text keeps its own colour, so the accent is laid under it thinly.
  c[ImGuiCol_TextSelectedBg] = colour_vec(p.accent, 0.35f);
  c[ImGuiCol_DragDropTarget] = colour_vec(p.accent);
  c[ImGuiCol_NavHighlight] = colour_vec(p.accent);
  c[ImGuiCol_NavWindowingHighlight] = colour_vec(kWhite, 0.7f);
  c[ImGuiCol_NavWindowingDimBg] = colour_vec(p.rail, 0.3f);
  c[ImGuiCol_ModalWindowDimBg] = colour_vec(p.rail, 0.4f);
}

}  // namespace harborvale::gui
