# Compiles each source named in SOURCES into OUT/<source>.o for one macOS
# target, so that a second run recompiles only what changed: every object
# depends on its source and on the headers the compiler saw (-MMD).
#
#   make -f scripts/macos/objects.mk OUT=... SOURCES="..." CXX="..." CXXFLAGS="..."

objects := $(patsubst %.cpp,$(OUT)/%.o,$(SOURCES))

all: $(objects)

$(OUT)/%.o: %.cpp
	@mkdir -p $(dir $@)
	$(CXX) $(CXXFLAGS) -MMD -MP -c $< -o $@

# A changed flag set (another target, new defines) must recompile everything.
$(objects): $(OUT)/flags

-include $(objects:.o=.d)

.PHONY: all
