#include "input/AssimpTexture.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <utility>

#include <FreeImage.h>
#include <glog/logging.h>

#include "image/TgaToPng.h"

namespace QUVA {
namespace {

// Owns a FreeImage memory stream (FreeImage_CloseMemory).
struct FreeImageMemoryCloser {
    void operator()(FIMEMORY* m) const {
        if (m) FreeImage_CloseMemory(m);
    }
};
using FreeImageMemoryPtr = std::unique_ptr<FIMEMORY, FreeImageMemoryCloser>;

std::string lowerExtension(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// A conversion that yields an image replaces the old one; one that yields nothing keeps it.
void replaceIfConverted(FreeImageBitmapPtr& image, FIBITMAP* converted) {
    if (converted) image.reset(converted);
}

// True when some pixel of a 32-bit image is not fully opaque. Pixels of images that are not plain
// bitmaps (float or integer samples) cannot be read as colours and count as opaque.
bool hasTransparentPixel(FIBITMAP* image) {
    if (FreeImage_GetImageType(image) != FIT_BITMAP) return false;
    const unsigned width = FreeImage_GetWidth(image);
    const unsigned height = FreeImage_GetHeight(image);
    for (unsigned y = 0; y < height; ++y) {
        const BYTE* row = FreeImage_GetScanLine(image, static_cast<int>(y));
        if (!row) continue;
        for (unsigned x = 0; x < width; ++x)
            if (row[4 * x + FI_RGBA_ALPHA] < 255) return true;
    }
    return false;
}

// Decodes by extension; null (after the error message) when the format is refused or not decodable.
FreeImageBitmapPtr decode(const std::string& path) {
    const std::string ext = lowerExtension(path);
    FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
    if (ext == "jpg" || ext == "jpeg")
        format = FIF_JPEG;
    else if (ext == "png")
        format = FIF_PNG;
    else if (ext == "bmp")
        format = FIF_BMP;
    else if (ext == "dds")
        format = FIF_DDS;
    else if (ext == "gif")
        format = FIF_GIF;
    else if (ext == "tif")
        format = FIF_TIFF;
    else if (ext != "tga") {
        LOG(ERROR) << "unsoport image format :" << ext;
        return nullptr;
    }

    FreeImageBitmapPtr image;
    if (format != FIF_UNKNOWN) {
        image.reset(FreeImage_Load(format, path.c_str(), 0));
    } else {
        std::string png = tgaFileToPng(path);
        if (png.empty()) {
            LOG(ERROR) << "tga load failed " << path;
            return nullptr;
        }
        FreeImageMemoryPtr memory(
            FreeImage_OpenMemory(reinterpret_cast<BYTE*>(&png[0]), static_cast<DWORD>(png.size())));
        if (!memory) {
            LOG(ERROR) << "FreeImage_OpenMemory failed " << path;
            return nullptr;
        }
        image.reset(FreeImage_LoadFromMemory(FIF_PNG, memory.get(), 0));
    }
    if (!image) LOG(ERROR) << "FreeImage_Load failed " << path;
    return image;
}

}  // namespace

void FreeImageBitmapDeleter::operator()(FIBITMAP* bitmap) const {
    if (bitmap) FreeImage_Unload(bitmap);
}

std::uint64_t getFileSize(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

AssimpTexture::AssimpTexture(std::string textureName) : name(std::move(textureName)) {}

AssimpTexture::~AssimpTexture() {
    if (bitmap) FreeImage_Unload(bitmap);
}

bool AssimpTexture::load(const std::string& imagePath) {
    path = imagePath;
    fileSize = static_cast<std::uint32_t>(getFileSize(imagePath));
    if (fileSize == 0) return false;

    FreeImageBitmapPtr image = decode(imagePath);
    if (!image) return false;

    // 16 bits per channel -> 8.
    unsigned bpp = FreeImage_GetBPP(image.get());
    if (bpp == 64) {
        LOG(INFO) << "file:" << imagePath << " change to  32";
        replaceIfConverted(image, FreeImage_ConvertTo32Bits(image.get()));
    } else if (bpp == 48) {
        LOG(INFO) << "file:" << imagePath << " change to  24";
        replaceIfConverted(image, FreeImage_ConvertTo24Bits(image.get()));
    }
    bpp = FreeImage_GetBPP(image.get());

    width = FreeImage_GetWidth(image.get());
    height = FreeImage_GetHeight(image.get());

    // An alpha channel that is opaque everywhere is dropped: 32-bit images are taken as transparent.
    if (bpp == 32 && !hasTransparentPixel(image.get())) {
        LOG(INFO) << "file:" << imagePath << " change to  24";
        replaceIfConverted(image, FreeImage_ConvertTo24Bits(image.get()));
        bpp = FreeImage_GetBPP(image.get());
    }

    if (bitmap) FreeImage_Unload(bitmap);
    bitmap = image.release();
    LOG(INFO) << "file:" << imagePath << " bpp:" << bpp;
    return true;
}

}  // namespace QUVA
