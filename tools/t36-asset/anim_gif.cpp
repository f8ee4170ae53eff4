/*
 * Decodes a GIF with giflib and replays its images onto one persistent RGBA canvas, appending a
 * full-size copy of that canvas to the caller's list after each image is drawn. An image's
 * disposal is applied only once the copy is taken, so it shapes the next frame and not the current
 * one. Frames appended before a failure stay in the list.
 */
#include <gif_lib.h>

#include <cstring>

#include "anim_tool.h"

bool gif_read_frames(const std::string& path, std::vector<AnimSourceFrame>* frames,
                     std::string* err) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    if (!gif) {
        *err = "cannot open GIF " + path + ": " + GifErrorString(error);
        return false;
    }
    if (DGifSlurp(gif) != GIF_OK) {
        *err = "cannot decode GIF " + path + ": " + GifErrorString(gif->Error);
        DGifCloseFile(gif, &error);
        return false;
    }
    const uint32_t w = uint32_t(gif->SWidth), h = uint32_t(gif->SHeight);
    // The canvas starts transparent; "restore to background" clears to
    // transparent as well.
    std::vector<uint8_t> canvas(size_t(w) * h * 4, 0), before;
    for (int i = 0; i < gif->ImageCount; i++) {
        const SavedImage& im = gif->SavedImages[i];
        GraphicsControlBlock gcb{};
        // Left at zero, the field would make palette entry 0 transparent; this constant is
        // negative and equals no pixel index.
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        DGifSavedExtensionToGCB(gif, i, &gcb);
        const ColorMapObject* map = im.ImageDesc.ColorMap ? im.ImageDesc.ColorMap : gif->SColorMap;
        if (!map) {
            *err = "GIF frame " + std::to_string(i) + " has no colour table";
            DGifCloseFile(gif, &error);
            return false;
        }
        before = canvas;
        const int left = im.ImageDesc.Left, top = im.ImageDesc.Top;
        const int iw = im.ImageDesc.Width, ih = im.ImageDesc.Height;
        for (int y = 0; y < ih; y++) {
            for (int x = 0; x < iw; x++) {
                int cx = left + x, cy = top + y;
                // Images may reach beyond the canvas; the part outside is dropped.
                if (cx < 0 || cy < 0 || uint32_t(cx) >= w || uint32_t(cy) >= h) continue;
                int c = im.RasterBits[size_t(y) * iw + x];
                // A skipped pixel keeps what earlier frames left on the canvas.
                if (c == gcb.TransparentColor || c >= map->ColorCount) continue;
                // On a canvas 10 wide, pixel (3, 2) starts at byte (2 * 10 + 3) * 4 = 92.
                uint8_t* p = &canvas[(size_t(cy) * w + cx) * 4];
                p[0] = map->Colors[c].Red;
                p[1] = map->Colors[c].Green;
                p[2] = map->Colors[c].Blue;
                p[3] = 255;
            }
        }
        frames->push_back({w, h, canvas});
        if (gcb.DisposalMode == DISPOSE_BACKGROUND) {
            for (int y = 0; y < ih; y++)
                for (int x = 0; x < iw; x++) {
                    int cx = left + x, cy = top + y;
                    if (cx < 0 || cy < 0 || uint32_t(cx) >= w || uint32_t(cy) >= h) continue;
                    memset(&canvas[(size_t(cy) * w + cx) * 4], 0, 4);
                }
        } else if (gcb.DisposalMode == DISPOSE_PREVIOUS) {
            canvas = before;
        }
    }
    DGifCloseFile(gif, &error);
    if (frames->empty()) {
        *err = "GIF " + path + " has no frames";
        return false;
    }
    return true;
}
