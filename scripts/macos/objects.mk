# Compiles each source named in SOURCES into OUT/<source>.o for one macOS
# target, so that a second run recompiles only what changed: every object
# depends on its source and on the headers the compiler saw (-MMD).
#
#   make -f scripts/macos/objects.mk OUT=... SOURCES="..." DEFINES=... CXX="..." CXXFLAGS="..."
#
# DEFINES is a makefile that sets <source>_DEFINES to the -D options of each
# source that has any.

objects := $(patsubst %.cpp,$(OUT)/%.o,$(SOURCES))

all: $(objects)

$(OUT)/%.o: %.cpp
	@mkdir -p $(dir $@)
	$(CXX) $(CXXFLAGS) $($<_DEFINES) -MMD -MP -c $< -o $@

# Changed flags or definitions must recompile everything.
$(objects): $(OUT)/flags $(DEFINES)

include $(DEFINES)

-include $(objects:.o=.d)

.PHONY: all
